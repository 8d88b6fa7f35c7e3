#include "ioa/engine/path_component_tree.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace Vexo::Ioa {

struct PathFolderNode;

struct PathFileLeaf {
  PathFolderNode* parent;
  uint32_t pathLength;  // of the full path the leaf was first made for
  std::u16string name;
};

struct PathFolderNode {
  PathFolderNode* parent = nullptr;
  std::u16string name;
  // Children by their component text (the views point at the children's own
  // names). Maps rather than lists: a busy folder holds thousands of files.
  std::unordered_map<std::u16string_view, PathFolderNode*> folders;
  std::unordered_map<std::u16string_view, PathFileLeaf*> files;
};

namespace {

// Prefixes that stay in the head component, tested in this order. The UNC
// forms also begin with the first two, which take them: their UNC part is
// split like any folder.
struct PathPrefixRow {
  std::u16string_view prefix;
};

constexpr PathPrefixRow kPathPrefixes[] = {
    {u"\\\\?\\"},
    {u"\\??\\"},
    {u"\\\\?\\UNC\\"},
    {u"\\??\\UNC\\"},
};

// The tree and its one lock, held for the whole walk. Nodes sit in deques,
// whose elements never move, and are freed together when the process ends.
class PathComponentTree {
 public:
  FileKey FindOrAdd(std::u16string_view path) {
    const std::vector<std::u16string_view> components = SplitPathComponents(path);
    if (components.empty()) return nullptr;

    std::lock_guard lock(m_mutex);
    PathFolderNode* folder = &m_root;
    for (size_t i = components.size(); i-- > 1;) folder = ChildFolder(*folder, components[i]);
    return FileIn(*folder, components.front(), static_cast<uint32_t>(path.size()));
  }

 private:
  PathFolderNode* ChildFolder(PathFolderNode& parent, std::u16string_view name) {
    const auto found = parent.folders.find(name);
    if (found != parent.folders.end()) return found->second;
    PathFolderNode& child = m_folders.emplace_back();
    child.parent = &parent;
    child.name = name;
    parent.folders.emplace(child.name, &child);
    return &child;
  }

  PathFileLeaf* FileIn(PathFolderNode& folder, std::u16string_view name, uint32_t pathLength) {
    const auto found = folder.files.find(name);
    if (found != folder.files.end()) return found->second;
    PathFileLeaf& leaf = m_files.emplace_back(PathFileLeaf{&folder, pathLength, std::u16string(name)});
    folder.files.emplace(leaf.name, &leaf);
    return &leaf;
  }

  std::mutex m_mutex;
  PathFolderNode m_root;
  std::deque<PathFolderNode> m_folders;
  std::deque<PathFileLeaf> m_files;
};

PathComponentTree& Tree() {
  static PathComponentTree tree;
  return tree;
}

size_t PrefixLength(std::u16string_view path) {
  for (const PathPrefixRow& row : kPathPrefixes) {
    if (path.starts_with(row.prefix)) return row.prefix.size();
  }
  return 0;
}

}  // namespace

std::vector<std::u16string_view> SplitPathComponents(std::u16string_view path) {
  std::vector<std::u16string_view> components;
  const size_t skip = PrefixLength(path);
  size_t separators = static_cast<size_t>(std::count(path.begin() + static_cast<ptrdiff_t>(skip), path.end(), u'\\'));
  components.reserve(separators + 1);

  // `end` is one past the component being cut off from the end.
  size_t end = path.size();
  for (; separators > 0; --separators) {
    const size_t separator = path.rfind(u'\\', end - 1);
    components.push_back(path.substr(separator + 1, end - separator - 1));
    end = separator;
  }
  components.push_back(path.substr(0, end));
  return components;
}

FileKey FindOrAddPathNode(std::u16string_view path) { return Tree().FindOrAdd(path); }

}  // namespace Vexo::Ioa
