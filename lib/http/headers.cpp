#include "lib/http/handler.h"

#include "lib/http/text.h"

namespace http {

void Headers::set(std::string_view name, std::string_view value) {
  // Keep the position of the first field of that name so a replaced field
  // does not move in the response head.
  bool placed = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (!iequals(it->first, name)) {
      ++it;
      continue;
    }
    if (!placed) {
      it->second.assign(value);
      placed = true;
      ++it;
    } else {
      it = fields_.erase(it);
    }
  }
  if (!placed) fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

const std::string* Headers::get(std::string_view name) const noexcept {
  for (const auto& f : fields_) {
    if (iequals(f.first, name)) return &f.second;
  }
  return nullptr;
}

std::string_view Request::var(std::string_view name) const noexcept {
  for (const auto& v : vars) {
    if (v.first == name) return v.second;
  }
  return {};
}

}  // namespace http
