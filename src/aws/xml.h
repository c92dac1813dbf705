// XML helpers for service answers: every lookup is by local name, so namespace prefixes and
// xmlns declarations never matter, and unknown members are simply not looked at.
#ifndef WEXIL_AWS_XML_H_
#define WEXIL_AWS_XML_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace wexil::aws::xml {

// The local part of an element name ("ns:Foo" -> "Foo").
std::string_view LocalName(const pugi::xml_node& node);
// The first child element of `node` with local name `name`; a null node when there is none.
pugi::xml_node Child(const pugi::xml_node& node, std::string_view name);
// Every child element with local name `name`, in document order.
std::vector<pugi::xml_node> Children(const pugi::xml_node& node, std::string_view name);
// Follows a "/"-separated path of local names from `node` ("Distribution/Status"); the first
// match at each step. A null node when any step is missing.
pugi::xml_node Find(const pugi::xml_node& node, std::string_view path);
// The text of the element at `path` below `node`; nullopt when the element is missing.
std::optional<std::string> Text(const pugi::xml_node& node, std::string_view path);
// Like Text, "" when missing.
std::string TextOr(const pugi::xml_node& node, std::string_view path,
                   std::string_view fallback = "");
// The elements at `path`; the last step collects all matches ("Items/Origin").
std::vector<pugi::xml_node> FindAll(const pugi::xml_node& node, std::string_view path);

// Escapes &, <, >, " and ' for use in element text or attribute values.
std::string Escape(std::string_view text);
// A document's text with an XML declaration, without indentation.
std::string Serialize(const pugi::xml_document& doc);

}  // namespace wexil::aws::xml

#endif  // WEXIL_AWS_XML_H_
