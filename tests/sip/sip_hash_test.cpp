// ctest-labels: sipcore voip
// The ordered tree of the SIP library: its edge cases, duplicate keys and
// double removal refused, and the red-black invariants after 100,000 random
// inserts and removes, checked against std::map.
#include "morvane/sip/sip_hash.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace morvane {
namespace {

struct Entry {
  sip_HashNode node;
  std::string key;
  explicit Entry(std::string k) : key(std::move(k)) {
    sip_HashNodeInit(&node);
    node.key = {key.data(), key.size()};
  }
};

// Black height of the subtree, or -1 when a rule is broken: root black, no
// red node with a red child, equal black heights, parent links, key order.
int CheckSubtree(const sip_HashNode* n, const sip_HashNode* parent, std::string* error) {
  if (n == &sip_HashNil) return 1;
  if (n->parent != parent) {
    *error = "parent link";
    return -1;
  }
  if (n->colour == kSipHashRed &&
      (n->left->colour == kSipHashRed || n->right->colour == kSipHashRed)) {
    *error = "red node with a red child";
    return -1;
  }
  if (n->left != &sip_HashNil && sip_StringCompare(n->left->key, n->key) >= 0) {
    *error = "left key not smaller";
    return -1;
  }
  if (n->right != &sip_HashNil && sip_StringCompare(n->right->key, n->key) <= 0) {
    *error = "right key not larger";
    return -1;
  }
  const int left = CheckSubtree(n->left, n, error);
  const int right = CheckSubtree(n->right, n, error);
  if (left < 0 || right < 0) return -1;
  if (left != right) {
    *error = "black heights differ";
    return -1;
  }
  return left + (n->colour == kSipHashBlack ? 1 : 0);
}

void InOrder(const sip_HashNode* n, std::vector<std::string>* out) {
  if (n == &sip_HashNil) return;
  InOrder(n->left, out);
  out->emplace_back(n->key.data, n->key.length);
  InOrder(n->right, out);
}

::testing::AssertionResult TreeIsSound(const sip_Hash& tree, const std::map<std::string, Entry*>& oracle) {
  std::string error;
  if (tree != &sip_HashNil && tree->colour != kSipHashBlack) return ::testing::AssertionFailure() << "red root";
  if (CheckSubtree(tree, &sip_HashNil, &error) < 0) return ::testing::AssertionFailure() << error;
  std::vector<std::string> keys;
  InOrder(tree, &keys);
  std::vector<std::string> expected;
  for (const auto& [k, e] : oracle) expected.push_back(k);
  if (keys != expected) return ::testing::AssertionFailure() << "keys differ from std::map";
  if (sip_HashNil.colour != kSipHashBlack || sip_HashNil.left != &sip_HashNil || sip_HashNil.right != &sip_HashNil ||
      sip_HashNil.parent != &sip_HashNil)
    return ::testing::AssertionFailure() << "nil node written";
  return ::testing::AssertionSuccess();
}

TEST(SipHash, EmptyTreeAndOnlyNode) {
  sip_Hash tree;
  sip_HashInit(&tree);
  EXPECT_TRUE(sip_HashIsEmpty(&tree));
  EXPECT_EQ(sip_HashRoot(&tree), nullptr);
  EXPECT_EQ(sip_HashFind(&tree, "a", 1), nullptr);
  Entry only("only");
  ASSERT_TRUE(sip_HashInsert(&tree, &only.node));
  EXPECT_EQ(sip_HashRoot(&tree), &only.node);
  EXPECT_EQ(sip_HashFind(&tree, "only", 4), &only.node);
  EXPECT_EQ(sip_HashFind(&tree, "onl", 3), nullptr);   // same bytes, other length
  EXPECT_EQ(sip_HashFind(&tree, "only!", 5), nullptr);
  ASSERT_TRUE(sip_HashRemove(&tree, &only.node));
  EXPECT_TRUE(sip_HashIsEmpty(&tree));
  sip_HashDump(&tree);
}

// A key that is present is refused and the tree stays as it was, so that a
// later removal of the first node cannot unlink the refused one.
TEST(SipHash, DuplicateKeyIsRefusedAndTheTreeStaysSound) {
  sip_Hash tree;
  sip_HashInit(&tree);
  std::map<std::string, Entry*> oracle;
  std::vector<std::unique_ptr<Entry>> entries;
  for (const char* k : {"m", "c", "x", "a", "e"}) {
    entries.push_back(std::make_unique<Entry>(k));
    ASSERT_TRUE(sip_HashInsert(&tree, &entries.back()->node));
    oracle[k] = entries.back().get();
  }
  Entry duplicate("c");
  EXPECT_FALSE(sip_HashInsert(&tree, &duplicate.node));
  EXPECT_EQ(duplicate.node.parent, nullptr);
  EXPECT_EQ(sip_HashFind(&tree, "c", 1), &oracle["c"]->node);
  EXPECT_TRUE(TreeIsSound(tree, oracle));
  EXPECT_FALSE(sip_HashRemove(&tree, &duplicate.node));
  ASSERT_TRUE(sip_HashRemove(&tree, &oracle["c"]->node));
  EXPECT_FALSE(sip_HashRemove(&tree, &oracle["c"]->node));  // removed twice
  oracle.erase("c");
  EXPECT_TRUE(TreeIsSound(tree, oracle));
  ASSERT_TRUE(sip_HashInsert(&tree, &duplicate.node));
  oracle["c"] = &duplicate;
  EXPECT_TRUE(TreeIsSound(tree, oracle));
}

TEST(SipHash, RandomOperationsKeepTheInvariants) {
  std::mt19937 rng(20261214);
  sip_Hash tree;
  sip_HashInit(&tree);
  std::map<std::string, Entry*> oracle;
  std::vector<std::unique_ptr<Entry>> storage;
  auto randomKey = [&] {
    // Short keys with prefixes of each other and bytes above 0x7F.
    std::string k(1 + rng() % 3, '\0');
    for (char& c : k) c = char("ab\x7f\x80\xff"[rng() % 5]);
    k += std::to_string(rng() % 300);
    return k;
  };
  for (int op = 0; op < 100000; ++op) {
    const std::string key = randomKey();
    auto it = oracle.find(key);
    switch (rng() % 3) {
      case 0:
      case 1: {
        storage.push_back(std::make_unique<Entry>(key));
        const bool inserted = sip_HashInsert(&tree, &storage.back()->node);
        ASSERT_EQ(inserted, it == oracle.end()) << key;
        if (inserted) oracle[key] = storage.back().get();
        break;
      }
      default:
        if (it != oracle.end()) {
          ASSERT_TRUE(sip_HashRemove(&tree, &it->second->node));
          oracle.erase(it);
        } else if (!oracle.empty()) {
          // Remove the root now and then: the two-children case.
          sip_HashNode* root = sip_HashRoot(&tree);
          const std::string rootKey(root->key.data, root->key.length);
          ASSERT_TRUE(sip_HashRemove(&tree, root));
          oracle.erase(rootKey);
        }
    }
    const sip_HashNode* found = sip_HashFind(&tree, key.data(), key.size());
    auto now = oracle.find(key);
    ASSERT_EQ(found, now == oracle.end() ? nullptr : &now->second->node) << "op " << op;
    if (op % 500 == 0) {
      ASSERT_TRUE(TreeIsSound(tree, oracle)) << "op " << op;
    }
  }
  ASSERT_TRUE(TreeIsSound(tree, oracle));
  // Empty it through the root.
  while (sip_HashRoot(&tree)) {
    sip_HashNode* root = sip_HashRoot(&tree);
    oracle.erase(std::string(root->key.data, root->key.length));
    ASSERT_TRUE(sip_HashRemove(&tree, root));
  }
  EXPECT_TRUE(oracle.empty());
  EXPECT_TRUE(TreeIsSound(tree, oracle));
}

}  // namespace
}  // namespace morvane
