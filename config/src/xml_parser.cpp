#include "config/include/xml_parser.h"

#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_utils.hpp>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace {

// Compares by explicit length, so a prefix does not match: "join" is not "joint".
bool nameIs(const char* name, std::size_t size, const std::string& wanted) {
  return std::string_view(name, size) == wanted;
}

// Text and other non-element children are passed over. The parent must not be null; callers check
// p_node first.
XmlNode::RapidNode* firstChildElement(XmlNode::RapidNode* parent, const std::string& name) {
  for (auto* child = parent->first_node(); child != nullptr; child = child->next_sibling()) {
    if (child->type() == rapidxml::node_element &&
        nameIs(child->name(), child->name_size(), name)) {
      return child;
    }
  }
  return nullptr;
}

// The search begins after node itself, so feeding each result back in walks all matches in
// document order.
XmlNode::RapidNode* nextSiblingElement(XmlNode::RapidNode* node, const std::string& name) {
  for (auto* sib = node->next_sibling(); sib != nullptr; sib = sib->next_sibling()) {
    if (sib->type() == rapidxml::node_element && nameIs(sib->name(), sib->name_size(), name)) {
      return sib;
    }
  }
  return nullptr;
}

// rapidxml parses nested elements recursively, so a document nested deep
// enough would overflow the stack. Configuration documents are shallow;
// anything deeper than this is refused before it is parsed.
constexpr std::size_t kMaxXmlDepth = 256;

// The character classes of rapidxml's parser.
bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Characters of an element name (also of the name skipped in an end tag).
bool isElementNameChar(char c) {
  return c != '\0' && !isXmlSpace(c) && c != '/' && c != '>' && c != '?';
}
// Characters of an attribute name.
bool isAttributeNameChar(char c) {
  return isElementNameChar(c) && c != '!' && c != '<' && c != '=';
}

void skipSpace(const char*& p) {
  while (isXmlSpace(*p)) {
    ++p;
  }
}

// Moves `p` past the first occurrence of `end`; false when the text ends
// first. (A scan of its own: std::strstr may measure the whole rest of the
// text on every call, which makes many short skips quadratic.)
bool skipPast(const char*& p, const char* end) {
  for (; *p != '\0'; ++p) {
    std::size_t i = 0;
    while (end[i] != '\0' && p[i] == end[i]) {
      ++i;
    }
    if (end[i] == '\0') {
      p += i;
      return true;
    }
  }
  return false;
}

// Deepest element nesting that rapidxml's parser (default flags) reaches on
// `text`. The scan reads the text exactly as that parser does, without
// recursion: it skips the same declarations, comments, CDATA sections,
// processing instructions, quoted attribute values and character data up to
// the same characters, opens a level at every start tag that rapidxml reads
// as one and closes one at every end tag that rapidxml reads as one. Where
// rapidxml would stop with a parse error the scan stops too, since the parse
// goes no deeper than that point (entity references that rapidxml refuses
// only make it stop earlier than the scan). Reading the text any other way
// would lose count: a declaration that rapidxml ends at its first '>', or a
// quote inside an element name, would hide the nesting behind it.
std::size_t nestingDepth(const char* text) {
  const char* p = text;
  if (static_cast<unsigned char>(p[0]) == 0xEF && static_cast<unsigned char>(p[1]) == 0xBB &&
      static_cast<unsigned char>(p[2]) == 0xBF) {
    p += 3;  // UTF-8 byte order mark
  }
  std::size_t depth = 0;
  std::size_t deepest = 0;
  while (true) {
    skipSpace(p);
    if (*p == '\0') {
      return deepest;  // the end of the document, or of an unclosed element
    }
    if (*p != '<') {
      if (depth == 0) {
        return deepest;  // text outside the root: a parse error
      }
      while (*p != '\0' && *p != '<') {
        ++p;  // character data
      }
      continue;
    }
    if (depth > 0 && p[1] == '/') {
      // End tag; its name is not checked against the element.
      p += 2;
      while (isElementNameChar(*p)) {
        ++p;
      }
      skipSpace(p);
      if (*p != '>') {
        return deepest;
      }
      ++p;
      --depth;
      continue;
    }
    ++p;  // a node after '<'
    if (*p == '?') {
      // XML declaration or processing instruction.
      ++p;
      if (!skipPast(p, "?>")) {
        return deepest;
      }
    } else if (*p == '!') {
      if (p[1] == '-' && p[2] == '-') {
        p += 3;
        if (!skipPast(p, "-->")) {
          return deepest;
        }
      } else if (std::strncmp(p + 1, "[CDATA[", 7) == 0) {
        p += 8;
        if (!skipPast(p, "]]>")) {
          return deepest;
        }
      } else if (std::strncmp(p + 1, "DOCTYPE", 7) == 0 && isXmlSpace(p[8])) {
        // Up to the first '>' outside brackets; brackets nest.
        for (p += 9; *p != '>'; ++p) {
          if (*p == '\0') {
            return deepest;
          }
          if (*p == '[') {
            for (int brackets = 1; brackets > 0;) {
              ++p;
              if (*p == '\0') {
                return deepest;
              }
              brackets += (*p == '[') - (*p == ']');
            }
          }
        }
        ++p;
      } else {
        // Any other declaration ends at its first '>'.
        for (++p; *p != '>'; ++p) {
          if (*p == '\0') {
            return deepest;
          }
        }
        ++p;
      }
    } else {
      // Start tag: name, attributes, then '>' (a new level) or '/>'.
      const char* name = p;
      while (isElementNameChar(*p)) {
        ++p;
      }
      if (p == name) {
        return deepest;
      }
      skipSpace(p);
      while (isAttributeNameChar(*p)) {
        while (isAttributeNameChar(*p)) {
          ++p;
        }
        skipSpace(p);
        if (*p != '=') {
          return deepest;
        }
        ++p;
        skipSpace(p);
        const char quote = *p;
        if (quote != '"' && quote != '\'') {
          return deepest;
        }
        for (++p; *p != quote; ++p) {
          if (*p == '\0') {
            return deepest;
          }
        }
        ++p;
        skipSpace(p);
      }
      if (*p == '>') {
        ++p;
        deepest = std::max(deepest, ++depth);
      } else if (p[0] == '/' && p[1] == '>') {
        p += 2;
      } else {
        return deepest;
      }
    }
  }
}

}  // namespace

XmlNode::XmlNode()
    : root(nullptr),
      is_root(false),
      p_root(nullptr),
      p_node(nullptr),
      doc(nullptr),
      file(nullptr) {}

XmlNode::XmlNode(RapidNode* node, RapidNode* rapid_root, std::shared_ptr<RapidDocument> ndoc,
                 std::shared_ptr<RapidFile> nfile, XmlNode* rt)
    : XmlNode() {
  // Ownership is taken only for a real node; otherwise the delegated constructor's empty state
  // stays and the document is not kept alive.
  if (node != nullptr) {
    p_node = node;
    p_root = rapid_root;
    doc = std::move(ndoc);
    file = std::move(nfile);
    root = rt;
  } else {
    std::cout << "xmlparser cannot get node" << std::endl;
  }
  // The null test is needed because two null pointers would compare equal and mark an empty node
  // as the root.
  is_root = node != nullptr && node == rapid_root;
}

// The copy refers to the same element and shares ownership of the document and text; no XML is
// duplicated.
XmlNode::XmlNode(const XmlNode& other)
    : root(other.root),
      is_root(other.is_root),
      p_root(other.p_root),
      p_node(other.p_node),
      doc(other.doc),
      file(other.file) {}

XmlNode& XmlNode::operator=(const XmlNode& other) {
  if (this != &other) {
    p_node = other.p_node;
    is_root = other.is_root;
    p_root = other.p_root;
    doc = other.doc;
    root = other.root;
    file = other.file;
  }
  return *this;
}

XmlNode::~XmlNode() = default;

XmlNode XmlNode::parse(std::shared_ptr<RapidFile> text, const std::string& origin) {
  // This has to come before parsing, both to bound the recursion and because parsing rewrites the
  // buffer. The scan relies on the terminating zero that rapidxml's file class appends.
  if (nestingDepth(text->data()) > kMaxXmlDepth) {
    throw std::runtime_error("malformed XML in " + origin + ": elements nested deeper than " +
                             std::to_string(kMaxXmlDepth) + " levels");
  }
  auto document = std::make_shared<RapidDocument>();
  try {
    // Default flags: names and values are decoded and terminated in place,
    // inside the buffer held by `text`.
    document->parse<rapidxml::parse_default>(text->data());
  } catch (const rapidxml::parse_error& e) {
    // The error position points into this same buffer, so the difference is a byte offset into the
    // loaded text.
    const auto offset = e.where<char>() - text->data();
    throw std::runtime_error("malformed XML in " + origin + ": " + e.what() + " at offset " +
                             std::to_string(offset));
  }
  RapidNode* top = nullptr;
  for (auto* n = document->first_node(); n != nullptr; n = n->next_sibling()) {
    if (n->type() == rapidxml::node_element) {
      top = n;
      break;
    }
  }
  // Empty text parses without an error but yields no nodes, so it is caught here.
  if (top == nullptr) {
    throw std::runtime_error("XML document " + origin + " has no element");
  }
  // The root element is the node the loaded document is read from.
  return XmlNode(top, top, std::move(document), std::move(text), nullptr);
}

XmlNode XmlNode::loadFile(const std::string& path) {
  // Binary mode keeps line endings untranslated, so reported offsets match the bytes in the file.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot open XML file: " + path);
  }
  std::shared_ptr<RapidFile> text;
  try {
    text = std::make_shared<RapidFile>(in);
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot read XML file: " + path + ": " + e.what());
  }
  return parse(std::move(text), "file " + path);
}

XmlNode XmlNode::loadString(const std::string& text) {
  std::istringstream in(text);
  // The buffer is a private copy, which matters because parsing writes into it.
  return parse(std::make_shared<RapidFile>(in), "text");
}

bool XmlNode::hasChild(const std::string& childid) const {
  if (p_node == nullptr) {
    return false;
  }
  if (childid.empty()) {
    // Any kind of node counts here: <a>hi</a> has a child, namely its text.
    return p_node->first_node() != nullptr;
  }
  return firstChildElement(p_node, childid) != nullptr;
}

XmlNode XmlNode::getChild(const std::string& child_id) const {
  // This only reports. Control goes on with a null child, for which the constructor prints its own
  // line on standard output, so one missing child produces two messages.
  if (!hasChild(child_id)) {
    std::cerr << "failed to get child:" << child_id << std::endl;
  }
  RapidNode* child = nullptr;
  if (p_node != nullptr) {
    child = child_id.empty() ? p_node->first_node() : firstChildElement(p_node, child_id);
  }
  return XmlNode(child, p_root, doc, file, root);
}

std::vector<XmlNode> XmlNode::getChildren(std::string nodename) const {
  std::vector<XmlNode> children;
  if (p_node == nullptr) {
    return children;
  }
  // An empty name gets no special meaning here, unlike in getChild; it is compared like any other.
  for (auto* child = firstChildElement(p_node, nodename); child != nullptr;
       child = nextSiblingElement(child, nodename)) {
    children.emplace_back(child, p_root, doc, file, root);
  }
  return children;
}

// Null means the attribute is absent, which lets callers tell that apart from an empty value. The
// pointer refers to text owned by the document and is valid only while that is held.
const char* XmlNode::findAttrValue(const std::string& key) const {
  if (p_node == nullptr) {
    return nullptr;
  }
  for (auto* attr = p_node->first_attribute(); attr != nullptr; attr = attr->next_attribute()) {
    if (nameIs(attr->name(), attr->name_size(), key)) {
      return attr->value();
    }
  }
  return nullptr;
}

std::string XmlNode::getAttrString(const std::string& key) const {
  const char* value = findAttrValue(key);
  // An attribute that is present but empty gives the same result as an absent one.
  return value == nullptr ? std::string() : std::string(value);
}

int XmlNode::getAttrDefault(const std::string& key, int def_value) const {
  const char* value = findAttrValue(key);
  if (value == nullptr) {
    return def_value;
  }
  // strtol reads what atoi reads, but reports overflow instead of leaving it
  // undefined; saturate to the int range.
  const long parsed = std::strtol(value, nullptr, 10);
  // "12abc" gives 12 and "4000000000" gives INT_MAX. Where long is no wider than int, strtol has
  // already saturated and these tests do not fire.
  if (parsed > INT_MAX) {
    return INT_MAX;
  }
  if (parsed < INT_MIN) {
    return INT_MIN;
  }
  return static_cast<int>(parsed);
}

float XmlNode::getAttrDefault(const std::string& key, float def_value) const {
  const char* value = findAttrValue(key);
  if (value == nullptr) {
    return def_value;
  }
  const double parsed = std::strtod(value, nullptr);
  // Narrowing a double outside the float range is undefined; map it to the
  // infinity of its sign.
  if (parsed > static_cast<double>(FLT_MAX)) {
    return HUGE_VALF;
  }
  if (parsed < -static_cast<double>(FLT_MAX)) {
    return -HUGE_VALF;
  }
  return static_cast<float>(parsed);
}

std::string XmlNode::getNodeName() const {
  return p_node == nullptr ? std::string() : std::string(p_node->name(), p_node->name_size());
}

std::string XmlNode::getNodeValue() const {
  // rapidxml gives an element the value of its first non-empty text, so <a>x<b/>y</a> yields "x".
  return p_node == nullptr ? std::string() : std::string(p_node->value(), p_node->value_size());
}
