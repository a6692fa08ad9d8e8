// sip_Hash: the ordered tree (red-black) in which the SIP library finds
// dialogs, transactions, DNS servers and other objects by a byte-string key.
// Nodes are embedded in the objects they index and the key bytes belong to
// those objects. Absent children and the root's parent are the shared nil
// node, which is black and which no operation writes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "morvane/sip/sip_util.h"

namespace morvane {

constexpr int32_t kSipHashRed = 1;
constexpr int32_t kSipHashBlack = 0;

struct sip_HashNode {
  sip_HashNode* left;    // smaller keys
  sip_HashNode* right;   // larger keys
  sip_HashNode* parent;  // null while the node is in no tree
  int32_t colour;
  sip_String key;
};

using sip_Hash = sip_HashNode*;
extern sip_HashNode sip_HashNil;

void sip_HashInit(sip_Hash* handle);
bool sip_HashIsEmpty(const sip_Hash* handle);
// The root (to take all nodes out one by one), or none for an empty tree.
sip_HashNode* sip_HashRoot(const sip_Hash* handle);
sip_HashNode* sip_HashFind(const sip_Hash* handle, const char* key, size_t length);
// False, with the tree unchanged, when a node with an equal key is present:
// the caller refuses whatever carried the duplicate.
bool sip_HashInsert(sip_Hash* handle, sip_HashNode* node);
// False when the node is in no tree (never inserted, or removed already);
// a removed node is marked so a second removal cannot corrupt the tree.
bool sip_HashRemove(sip_Hash* handle, sip_HashNode* node);
// Marks a node that was never inserted as being in no tree.
inline void sip_HashNodeInit(sip_HashNode* node) {
  node->left = node->right = node->parent = nullptr;
  node->colour = kSipHashBlack;
  node->key = {nullptr, 0};
}
void sip_HashDump(const sip_Hash* handle);

}  // namespace morvane
