// Names that work of this process still holds. A sweep that takes back
// leftovers of this process's own making passes by every name held here: the
// file or folder under it is still being built or used. Each kind of work
// keeps its own set; every call is safe from any thread, and a name counts as
// held from `add` until `remove` (or a `Hold` on it goes).
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "platform/process.h"

namespace vk::platform {

class HeldNames {
 public:
  HeldNames() = default;
  HeldNames(const HeldNames&) = delete;
  HeldNames& operator=(const HeldNames&) = delete;

  void add(const std::string& name);
  void remove(const std::string& name);
  bool holds(const std::string& name) const;
  // Whether what a process made under `name` is left behind: its maker is
  // proved gone (tag_gone), or it is this process and no work here holds the
  // name.
  bool left_behind(const ProcessTag& maker, const std::string& name) const;

  // Holds `name` for as long as it lives.
  class Hold {
   public:
    Hold(HeldNames& names, std::string name);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    HeldNames& names_;
    std::string name_;
  };

 private:
  mutable std::mutex mu_;
  std::set<std::string> names_;
};

}  // namespace vk::platform
