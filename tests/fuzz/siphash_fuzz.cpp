// ctest-labels: sipcore voip
// The SIP library's ordered tree under arbitrary sequences of inserts,
// removes and finds, checked step by step against std::map, with the
// red-black rules checked at the end of every input.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "morvane/sip/sip_hash.h"

namespace {

using morvane::sip_Hash;
using morvane::sip_HashNode;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Entry {
  sip_HashNode node;
  std::string key;
};

int BlackHeight(const sip_HashNode* n, const sip_HashNode* parent) {
  if (n == &morvane::sip_HashNil) return 1;
  Check(n->parent == parent);
  if (n->colour == morvane::kSipHashRed)
    Check(n->left->colour == morvane::kSipHashBlack && n->right->colour == morvane::kSipHashBlack);
  if (n->left != &morvane::sip_HashNil) Check(morvane::sip_StringCompare(n->left->key, n->key) < 0);
  if (n->right != &morvane::sip_HashNil) Check(morvane::sip_StringCompare(n->right->key, n->key) > 0);
  const int left = BlackHeight(n->left, n);
  Check(left == BlackHeight(n->right, n));
  return left + (n->colour == morvane::kSipHashBlack ? 1 : 0);
}

}  // namespace

// Each step: an operation byte (low two bits: 0/1 insert, 2 remove, 3 find;
// the rest the key length 0-63), then that many key bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sip_Hash tree;
  morvane::sip_HashInit(&tree);
  std::map<std::string, Entry*> oracle;
  std::vector<std::unique_ptr<Entry>> storage;
  size_t at = 0;
  while (at < size) {
    const uint8_t op = data[at++];
    size_t length = op >> 2;
    if (length > size - at) length = size - at;
    std::string key(reinterpret_cast<const char*>(data + at), length);
    at += length;
    auto it = oracle.find(key);
    switch (op & 3) {
      case 0:
      case 1: {
        auto entry = std::make_unique<Entry>();
        entry->key = key;
        morvane::sip_HashNodeInit(&entry->node);
        entry->node.key = {entry->key.data(), entry->key.size()};
        const bool inserted = morvane::sip_HashInsert(&tree, &entry->node);
        Check(inserted == (it == oracle.end()));
        if (inserted) oracle[key] = entry.get();
        storage.push_back(std::move(entry));
        break;
      }
      case 2:
        if (it != oracle.end()) {
          Check(morvane::sip_HashRemove(&tree, &it->second->node));
          Check(!morvane::sip_HashRemove(&tree, &it->second->node));
          oracle.erase(it);
        }
        break;
      default: {
        const sip_HashNode* found = morvane::sip_HashFind(&tree, key.data(), key.size());
        Check(found == (it == oracle.end() ? nullptr : &it->second->node));
      }
    }
  }
  Check(tree == &morvane::sip_HashNil || tree->colour == morvane::kSipHashBlack);
  BlackHeight(tree, &morvane::sip_HashNil);
  morvane::sip_HashDump(&tree);
  return 0;
}
