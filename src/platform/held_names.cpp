/*
 * Keeps a mutex-guarded set of names in use, filled by hand or through a scoped Hold, and answers
 * from it whether a leftover may be taken back.
 */
#include "platform/held_names.h"

#include <utility>

namespace vk::platform {

void HeldNames::add(const std::string& name) {
  std::lock_guard lock(mu_);
  // A set keeps no count: after a name is added twice, one remove releases it.
  names_.insert(name);
}

void HeldNames::remove(const std::string& name) {
  std::lock_guard lock(mu_);
  names_.erase(name);
}

bool HeldNames::holds(const std::string& name) const {
  std::lock_guard lock(mu_);
  return names_.count(name) > 0;
}

bool HeldNames::left_behind(const ProcessTag& maker, const std::string& name) const {
  if (maker == own_tag()) return !holds(name);
  return tag_gone(maker);
}

HeldNames::Hold::Hold(HeldNames& names, std::string name) : names_(names), name_(std::move(name)) {
  names_.add(name_);
}

HeldNames::Hold::~Hold() {
  names_.remove(name_);
}

}  // namespace vk::platform
