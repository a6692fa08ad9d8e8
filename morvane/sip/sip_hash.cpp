/*
 * Keeps nodes sorted by their string key in a red-black tree, so lookup, insertion and removal
 * take logarithmic time; no key is hashed. The nodes belong to the caller: the code here links and
 * unlinks them but never allocates, copies or frees one. Insertion and removal first change the
 * links as in a plain search tree and then run a fixup that restores the colour rules. One black
 * sentinel, sip_HashNil, stands for every missing child and for the root's parent, so a handle
 * must go through sip_HashInit before any other call.
 */
#include "morvane/sip/sip_hash.h"

namespace morvane {

// Points to itself and is black, so colours and children can be read without null tests. All trees
// share it, which is why the code tests for kNil before it sets a parent or a final colour.
sip_HashNode sip_HashNil = {&sip_HashNil, &sip_HashNil, &sip_HashNil, kSipHashBlack, {nullptr, 0}};

namespace {

constexpr sip_HashNode* kNil = &sip_HashNil;

void RotateLeft(sip_Hash* root, sip_HashNode* x) {
  sip_HashNode* y = x->right;
  x->right = y->left;
  if (y->left != kNil) y->left->parent = x;
  y->parent = x->parent;
  if (x->parent == kNil)
    *root = y;
  else if (x == x->parent->left)
    x->parent->left = y;
  else
    x->parent->right = y;
  y->left = x;
  x->parent = y;
}

void RotateRight(sip_Hash* root, sip_HashNode* x) {
  sip_HashNode* y = x->left;
  x->left = y->right;
  if (y->right != kNil) y->right->parent = x;
  y->parent = x->parent;
  if (x->parent == kNil)
    *root = y;
  else if (x == x->parent->right)
    x->parent->right = y;
  else
    x->parent->left = y;
  y->right = x;
  x->parent = y;
}

void Transplant(sip_Hash* root, sip_HashNode* u, sip_HashNode* v) {
  if (u->parent == kNil)
    *root = v;
  else if (u == u->parent->left)
    u->parent->left = v;
  else
    u->parent->right = v;
  if (v != kNil) v->parent = u->parent;
}

// On entry the only broken rule is a red z that is the root or has a red parent. A red uncle moves
// the problem two levels up by recolouring; a black one ends it with one or two rotations. Three
// rising keys a, b, c: c is red under red b with a nil uncle, so b turns black, a turns red, and
// rotating left at a leaves b as root.
void InsertFixup(sip_Hash* root, sip_HashNode* z) {
  while (z->parent->colour == kSipHashRed) {
    sip_HashNode* parent = z->parent;
    sip_HashNode* grand = parent->parent;
    if (parent == grand->left) {
      sip_HashNode* uncle = grand->right;
      if (uncle->colour == kSipHashRed) {
        parent->colour = uncle->colour = kSipHashBlack;
        grand->colour = kSipHashRed;
        z = grand;
        continue;
      }
      if (z == parent->right) {
        z = parent;
        RotateLeft(root, z);
        parent = z->parent;
      }
      parent->colour = kSipHashBlack;
      grand->colour = kSipHashRed;
      RotateRight(root, grand);
    } else {
      sip_HashNode* uncle = grand->left;
      if (uncle->colour == kSipHashRed) {
        parent->colour = uncle->colour = kSipHashBlack;
        grand->colour = kSipHashRed;
        z = grand;
        continue;
      }
      if (z == parent->left) {
        z = parent;
        RotateRight(root, z);
        parent = z->parent;
      }
      parent->colour = kSipHashBlack;
      grand->colour = kSipHashRed;
      RotateLeft(root, grand);
    }
  }
  (*root)->colour = kSipHashBlack;
}

// x (possibly nil) carries an extra black; its parent is given because nil
// keeps no parent.
void RemoveFixup(sip_Hash* root, sip_HashNode* x, sip_HashNode* parent) {
  while (x != *root && x->colour == kSipHashBlack) {
    if (x == parent->left) {
      sip_HashNode* w = parent->right;
      // A red sibling is rotated away first, so the cases below can count on a black one.
      if (w->colour == kSipHashRed) {
        w->colour = kSipHashBlack;
        parent->colour = kSipHashRed;
        RotateLeft(root, parent);
        w = parent->right;
      }
      if (w->left->colour == kSipHashBlack && w->right->colour == kSipHashBlack) {
        w->colour = kSipHashRed;
        x = parent;
        parent = x->parent;
      } else {
        if (w->right->colour == kSipHashBlack) {
          w->left->colour = kSipHashBlack;
          w->colour = kSipHashRed;
          RotateRight(root, w);
          w = parent->right;
        }
        w->colour = parent->colour;
        parent->colour = kSipHashBlack;
        w->right->colour = kSipHashBlack;
        RotateLeft(root, parent);
        x = *root;
      }
    } else {
      sip_HashNode* w = parent->left;
      if (w->colour == kSipHashRed) {
        w->colour = kSipHashBlack;
        parent->colour = kSipHashRed;
        RotateRight(root, parent);
        w = parent->left;
      }
      if (w->right->colour == kSipHashBlack && w->left->colour == kSipHashBlack) {
        w->colour = kSipHashRed;
        x = parent;
        parent = x->parent;
      } else {
        if (w->left->colour == kSipHashBlack) {
          w->right->colour = kSipHashBlack;
          w->colour = kSipHashRed;
          RotateLeft(root, w);
          w = parent->left;
        }
        w->colour = parent->colour;
        parent->colour = kSipHashBlack;
        w->left->colour = kSipHashBlack;
        RotateRight(root, parent);
        x = *root;
      }
    }
  }
  // x is nil when the last node has gone, and the shared sentinel must not be written.
  if (x != kNil) x->colour = kSipHashBlack;
}

void DumpNode(const sip_HashNode* node, int indent) {
  if (node == kNil) return;
  DumpNode(node->left, indent == 3 ? 5 : indent + 2);
  sip_Trace(3, "%*s%.*s (%p/%p/%d)", indent, "", int(node->key.length), node->key.data,
            static_cast<const void*>(node->left), static_cast<const void*>(node->right), int(node->colour));
  DumpNode(node->right, indent == 3 ? 5 : indent + 2);
}

}  // namespace

void sip_HashInit(sip_Hash* handle) { *handle = kNil; }

bool sip_HashIsEmpty(const sip_Hash* handle) { return *handle == kNil; }

sip_HashNode* sip_HashRoot(const sip_Hash* handle) { return *handle == kNil ? nullptr : *handle; }

sip_HashNode* sip_HashFind(const sip_Hash* handle, const char* key, size_t length) {
  sip_HashNode* node = *handle;
  while (node != kNil) {
    const int order = sip_StringCompare(node->key, key, length);
    if (order == 0) return node;
    // The node's key is the left operand here, so a positive order goes left; sip_HashInsert
    // passes the new key first and tests the opposite sign.
    node = order > 0 ? node->left : node->right;
  }
  return nullptr;
}

bool sip_HashInsert(sip_Hash* handle, sip_HashNode* node) {
  sip_HashNode* parent = kNil;
  sip_HashNode* at = *handle;
  int order = 0;
  while (at != kNil) {
    parent = at;
    order = sip_StringCompare(node->key, at->key);
    // An equal key is refused before any link is set, so the tree and the node stay as they were.
    if (order == 0) {
      sip_Trace(3, "Oops %s %d", "sip_HashInsert", __LINE__);
      return false;
    }
    at = order < 0 ? at->left : at->right;
  }
  node->parent = parent;
  node->left = node->right = kNil;
  node->colour = kSipHashRed;
  if (parent == kNil)
    *handle = node;
  else if (order < 0)
    parent->left = node;
  else
    parent->right = node;
  InsertFixup(handle, node);
  return true;
}

bool sip_HashRemove(sip_Hash* handle, sip_HashNode* z) {
  // A root has kNil as parent and a removed node has null, so removing a node twice returns false.
  // The handle must be that of the tree holding z, which is not tested.
  if (!z || z == kNil || !z->parent) return false;
  sip_HashNode* x;
  sip_HashNode* xParent;
  int32_t removedColour = z->colour;
  if (z->left == kNil) {
    x = z->right;
    xParent = z->parent;
    Transplant(handle, z, z->right);
  } else if (z->right == kNil) {
    x = z->left;
    xParent = z->parent;
    Transplant(handle, z, z->left);
  } else {
    // With two children, the smallest node y of the right side takes z's place and colour by
    // relinking, so pointers to other nodes stay valid. The colour lost is then y's own, at its
    // old place.
    sip_HashNode* y = z->right;
    while (y->left != kNil) y = y->left;
    removedColour = y->colour;
    x = y->right;
    if (y->parent == z) {
      xParent = y;
    } else {
      xParent = y->parent;
      Transplant(handle, y, y->right);
      y->right = z->right;
      y->right->parent = y;
    }
    Transplant(handle, z, y);
    y->left = z->left;
    y->left->parent = y;
    y->colour = z->colour;
  }
  if (removedColour == kSipHashBlack) RemoveFixup(handle, x, xParent);
  z->left = z->right = z->parent = nullptr;
  return true;
}

void sip_HashDump(const sip_Hash* handle) {
  sip_Trace(3, "sip_HashDump(%p)", static_cast<const void*>(handle));
  DumpNode(*handle, 3);
  sip_Trace(3, "sip_HashDump done");
}

}  // namespace morvane
