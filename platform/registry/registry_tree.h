// Private to the registry module: the key tree and its text form.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ce/types.h"

namespace ce::registry {

constexpr int kRootCount = 3;  // HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE

struct Value {
    std::u16string name;  // case as first written; "" is the key's default value
    DWORD type = 0;
    std::vector<BYTE> data;  // exactly the bytes written
};

struct Node {
    std::u16string name;
    std::vector<std::shared_ptr<Node>> children;  // creation order
    std::vector<Value> values;                    // creation order
    bool deleted = false;                         // handles still naming it answer ERROR_KEY_DELETED
};

const char *RootName(int index);
std::shared_ptr<Node> FindChild(const Node &n, std::u16string_view name);
Value *FindValue(Node &n, std::u16string_view name);
void MarkDeleted(Node &n);
void SetValue(Node &n, std::u16string_view name, DWORD type, std::vector<BYTE> data);
// Walks `parts` from `from`, creating what is missing; `*created` tells whether the last key was new.
std::shared_ptr<Node> CreatePath(Node &from, const std::vector<std::u16string> &parts, bool *created);

// Text form (registry file). The caller holds the registry lock.
std::string FormatTree(const std::shared_ptr<Node> (&roots)[kRootCount]);
// Applies a registry text; false when a line cannot be read, with one entry
// per dropped line in `*dropped` (when given). Readable lines are applied all the same.
bool ParseInto(std::shared_ptr<Node> (&roots)[kRootCount], std::string_view text, std::vector<std::string> *dropped);
// Fresh, empty roots.
void NewRoots(std::shared_ptr<Node> (&roots)[kRootCount]);

}  // namespace ce::registry
