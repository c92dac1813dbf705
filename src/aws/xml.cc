#include "aws/xml.h"

#include <sstream>

namespace wexil::aws::xml {

std::string_view LocalName(const pugi::xml_node& node) {
  std::string_view n = node.name();
  if (auto colon = n.rfind(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
  return n;
}

pugi::xml_node Child(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c) == name) return c;
  }
  return pugi::xml_node();
}

std::vector<pugi::xml_node> Children(const pugi::xml_node& node, std::string_view name) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c) == name) out.push_back(c);
  }
  return out;
}

namespace {

// Splits "a/b/c" into its steps; empty steps are skipped.
std::vector<std::string_view> Steps(std::string_view path) {
  std::vector<std::string_view> steps;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view step = path.substr(0, slash);
    if (!step.empty()) steps.push_back(step);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return steps;
}

}  // namespace

pugi::xml_node Find(const pugi::xml_node& node, std::string_view path) {
  pugi::xml_node cur = node;
  for (std::string_view step : Steps(path)) {
    cur = Child(cur, step);
    if (!cur) return cur;
  }
  return cur;
}

std::optional<std::string> Text(const pugi::xml_node& node, std::string_view path) {
  pugi::xml_node n = Find(node, path);
  if (!n) return std::nullopt;
  return std::string(n.text().get());
}

std::string TextOr(const pugi::xml_node& node, std::string_view path, std::string_view fallback) {
  auto t = Text(node, path);
  return t ? *t : std::string(fallback);
}

std::vector<pugi::xml_node> FindAll(const pugi::xml_node& node, std::string_view path) {
  std::vector<std::string_view> steps = Steps(path);
  if (steps.empty()) return {};
  pugi::xml_node cur = node;
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    cur = Child(cur, steps[i]);
    if (!cur) return {};
  }
  return Children(cur, steps.back());
}

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Serialize(const pugi::xml_document& doc) {
  std::ostringstream os;
  doc.save(os, "", pugi::format_raw | pugi::format_no_declaration);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + os.str();
}

}  // namespace wexil::aws::xml
