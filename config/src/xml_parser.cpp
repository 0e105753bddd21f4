/*
 * Loads XML text into a rapidxml document and answers queries about its elements through small
 * handles. Both loaders copy their input into a rapidxml file buffer and pass it to parse, which
 * measures the nesting, parses in place and wraps the first top-level element. Each child handle
 * receives the same document and buffer pointers as its parent, because the raw node pointers stay
 * valid only while those two live. Lookups go through a few helpers that compare whole names and
 * skip nodes that are not elements. Loading reports failure by exception, while queries on a
 * missing element or attribute return empty or default values.
 */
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

// strncmp stops at the terminator, so testing a long prefix near the end of the text does not read
// beyond it.
bool startsWith(const char* p, std::string_view prefix) {
  return std::strncmp(p, prefix.data(), prefix.size()) == 0;
}

// Skips from `p` past the first occurrence of `end` (or to the terminator).
const char* skipPast(const char* p, const char* end) {
  const char* found = std::strstr(p, end);
  // For an unterminated construct this lands on the terminator, which also ends the caller's scan.
  return found == nullptr ? p + std::strlen(p) : found + std::strlen(end);
}

// Deepest element nesting of the text, counted the way rapidxml nests:
// every start tag that is not self-closing opens a level, every end tag
// closes one; comments, CDATA, processing instructions and declarations do
// not nest.
std::size_t nestingDepth(const char* p) {
  // For <a><b/></a> the start tag of a raises depth to 1, the self-closing b leaves it there and
  // the end tag returns it to 0, so the result is 1.
  std::size_t depth = 0;
  std::size_t deepest = 0;
  while (*p != '\0') {
    if (*p != '<') {
      ++p;
      continue;
    }
    // Comments and CDATA must be tested before the general "<!" branch, which would match them too
    // and stop at the first '>' inside their content.
    if (startsWith(p, "<!--")) {
      p = skipPast(p + 4, "-->");
    } else if (startsWith(p, "<![CDATA[")) {
      p = skipPast(p + 9, "]]>");
    } else if (startsWith(p, "<?")) {
      p = skipPast(p + 2, "?>");
    } else if (startsWith(p, "<!")) {
      // DOCTYPE and other declarations; an internal subset sits in brackets.
      int brackets = 0;
      // A '>' inside the brackets belongs to an inner declaration, as in <!DOCTYPE a [<!ELEMENT a
      // ANY>]>, and does not end the outer one. The loop stops on the closing '>', which the outer
      // loop then skips as plain text.
      for (++p; *p != '\0' && !(*p == '>' && brackets == 0); ++p) {
        brackets += (*p == '[') - (*p == ']');
      }
    } else if (startsWith(p, "</")) {
      // Depth is unsigned, so a stray end tag at level 0 is held at 0 instead of wrapping to a
      // huge value.
      depth = depth > 0 ? depth - 1 : 0;
      p = skipPast(p + 2, ">");
    } else {
      char quote = '\0';
      char last = '\0';
      // A '>' inside a quoted attribute value does not end the tag. When the loop stops, last
      // holds the character just before the closing '>', so <a b="x>"/> is seen as self-closing
      // and <a b="/"> as opening a level.
      for (++p; *p != '\0' && (quote != '\0' || *p != '>'); ++p) {
        if (quote != '\0') {
          quote = *p == quote ? '\0' : quote;
        } else if (*p == '"' || *p == '\'') {
          quote = *p;
        }
        last = *p;
      }
      if (last != '/') {
        deepest = std::max(deepest, ++depth);
      }
    }
  }
  return deepest;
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
