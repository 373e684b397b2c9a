#pragma once
// Children: a folder's children as the listing cache stores them. A folder
// of hundreds of thousands of entries stays stored as long as the mount
// runs and is replaced at every change to it, so it is kept in two blocks,
// fixed-size records in name order and every name back to back, rather than
// as one allocation per child: about a third of the memory of a tree of
// FileInfo records, and released whole, without leaving the heap full of
// holes that the process can never hand back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel_core/remote/file.hpp"

namespace korvel_linux::adapter {

using korvel_core::remote::file::FileInfo;

class Children {
 public:
  Children() = default;
  // `sorted` is in name byte order with each name once, and every name can
  // be a child (korvel_core::remote::names::is_child); a name past the
  // longest a child may have is left out.
  explicit Children(const std::vector<FileInfo>& sorted);

  std::size_t size() const { return count_; }
  bool contains(std::string_view name) const { return position(name).has_value(); }
  std::optional<FileInfo> find(std::string_view name) const;
  // Takes the child out; false when there was none.
  bool erase(std::string_view name);
  // Every child, in name order.
  std::vector<FileInfo> infos() const;

 private:
  struct Record {
    std::uint64_t size;
    std::int64_t mtime;  // ticks of the system clock since the epoch
    std::uint32_t name_at;
    std::uint8_t name_length;
    std::uint8_t flags;
    bool erased;
  };

  std::string_view name_of(const Record& r) const { return std::string_view(names_).substr(r.name_at, r.name_length); }
  // The record of the child `name`, when there is one.
  std::optional<std::size_t> position(std::string_view name) const;
  FileInfo info_of(const Record& r) const;

  std::vector<Record> records_;
  std::string names_;
  std::size_t count_ = 0;
};

}  // namespace korvel_linux::adapter
