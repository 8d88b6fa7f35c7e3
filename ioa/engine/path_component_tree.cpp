#include "ioa/engine/path_component_tree.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#define XXH_INLINE_ALL
#include <xxhash.h>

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

size_t PrefixLength(std::u16string_view path) {
  for (const PathPrefixRow& row : kPathPrefixes) {
    if (path.starts_with(row.prefix)) return row.prefix.size();
  }
  return 0;
}

// The tree and its one lock, held for the whole walk: shared while a walk
// only finds (the path's nodes are all there, as for almost every event),
// exclusive while it adds. Nodes sit in deques, whose elements never move,
// and are freed together when the process ends.
//
// In front of the walk, the leaves found lately, by a hash of their path
// text: a path whose leaf is there (checked name by name, from the file
// name up to the head) is found without the lock and without hashing each
// component. Leaves and folders never change once made and live as long as
// the tree, so a leaf read from that table is always safe to check.
class PathComponentTree {
 public:
  FileKey FindOrAdd(std::u16string_view path) {
    const size_t skip = PrefixLength(path);
    std::atomic<const PathFileLeaf*>& recent =
        m_recent[XXH3_64bits(path.data(), path.size() * sizeof(char16_t)) % kRecentLeaves];
    const PathFileLeaf* leaf = recent.load(std::memory_order_acquire);
    if (leaf != nullptr && IsLeafOf(*leaf, path, skip)) return leaf;
    {
      std::shared_lock lock(m_sync);
      leaf = Walk<false>(path, skip);
    }
    if (leaf == nullptr) {
      std::unique_lock lock(m_sync);
      leaf = Walk<true>(path, skip);
    }
    recent.store(leaf, std::memory_order_release);
    return leaf;
  }

 private:
  static constexpr size_t kRecentLeaves = 4096;

  // The last backslash before `end` at or after `skip`, or npos.
  static size_t LastSeparator(std::u16string_view path, size_t skip, size_t end) {
    if (end <= skip) return std::u16string_view::npos;
    const size_t separator = path.rfind(u'\\', end - 1);
    return separator == std::u16string_view::npos || separator < skip ? std::u16string_view::npos : separator;
  }

  // Whether the walk of `path` ends at `leaf`: its components, from the
  // file name to the head, are the names from the leaf up to the root.
  bool IsLeafOf(const PathFileLeaf& leaf, std::u16string_view path, size_t skip) const {
    if (leaf.pathLength != path.size()) return false;
    size_t end = path.size();
    size_t separator = LastSeparator(path, skip, end);
    const size_t nameStart = separator == std::u16string_view::npos ? 0 : separator + 1;
    if (path.substr(nameStart, end - nameStart) != leaf.name) return false;
    const PathFolderNode* folder = leaf.parent;
    while (separator != std::u16string_view::npos) {
      if (folder == &m_root) return false;
      end = separator;
      separator = LastSeparator(path, skip, end);
      const size_t start = separator == std::u16string_view::npos ? 0 : separator + 1;
      if (path.substr(start, end - start) != folder->name) return false;
      folder = folder->parent;
    }
    return folder == &m_root;
  }

  // The components are the texts between the backslashes at or after the
  // prefix, in order from the head to the file name (SplitPathComponents
  // lists the same from the end). Without `Add`, null when a node is
  // missing.
  template <bool Add>
  PathFileLeaf* Walk(std::u16string_view path, size_t skip) {
    PathFolderNode* folder = &m_root;
    size_t begin = 0;
    for (size_t separator = path.find(u'\\', skip); separator != std::u16string_view::npos;
         separator = path.find(u'\\', begin)) {
      folder = ChildFolder<Add>(*folder, path.substr(begin, separator - begin));
      if (folder == nullptr) return nullptr;
      begin = separator + 1;
    }
    return FileIn<Add>(*folder, path.substr(begin), static_cast<uint32_t>(path.size()));
  }

  template <bool Add>
  PathFolderNode* ChildFolder(PathFolderNode& parent, std::u16string_view name) {
    const auto found = parent.folders.find(name);
    if (found != parent.folders.end()) return found->second;
    if constexpr (!Add) return nullptr;
    PathFolderNode& child = m_folders.emplace_back();
    child.parent = &parent;
    child.name = name;
    parent.folders.emplace(child.name, &child);
    return &child;
  }

  template <bool Add>
  PathFileLeaf* FileIn(PathFolderNode& folder, std::u16string_view name, uint32_t pathLength) {
    const auto found = folder.files.find(name);
    if (found != folder.files.end()) return found->second;
    if constexpr (!Add) return nullptr;
    PathFileLeaf& leaf = m_files.emplace_back(PathFileLeaf{&folder, pathLength, std::u16string(name)});
    folder.files.emplace(leaf.name, &leaf);
    return &leaf;
  }

  std::shared_mutex m_sync;
  std::array<std::atomic<const PathFileLeaf*>, kRecentLeaves> m_recent{};
  PathFolderNode m_root;
  std::deque<PathFolderNode> m_folders;
  std::deque<PathFileLeaf> m_files;
};

PathComponentTree& Tree() {
  static PathComponentTree tree;
  return tree;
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
