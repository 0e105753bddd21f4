#pragma once

#include <memory>
#include <string>
#include <vector>

// rapidxml is only named here; hosts that build nodes by hand include
// <rapidxml/rapidxml.hpp> (and <rapidxml/rapidxml_utils.hpp> for rapidxml::file).
namespace rapidxml {
template <class Ch>
class xml_node;
template <class Ch>
class xml_document;
template <class Ch>
class file;
}  // namespace rapidxml

// Read-only view of one element of a parsed XML configuration document.
//
// rapidxml parses in place: element and attribute names point into the parsed
// text. A node therefore shares ownership of both the document and its text,
// and so do its copies and every child taken from it; both stay alive as long
// as any node refers to them.
//
// A node that refers to no element (default-constructed, or the result of
// getChild for a missing child) answers as an element without children or
// attributes. Names are compared exactly (case-sensitive, whole name).
// Nodes of one document may be read from several threads at once.
class XmlNode {
 public:
  using RapidNode = rapidxml::xml_node<char>;
  using RapidDocument = rapidxml::xml_document<char>;
  using RapidFile = rapidxml::file<char>;

  // A node that refers to no element.
  XmlNode();
  // A node over `node` of a document whose root node is `rapid_root`, sharing
  // `ndoc` and the text `nfile` the document was parsed from. A null `node`
  // prints "xmlparser cannot get node" on standard output and gives a node
  // that refers to no element and holds no document.
  XmlNode(RapidNode* node, RapidNode* rapid_root, std::shared_ptr<RapidDocument> ndoc,
          std::shared_ptr<RapidFile> nfile, XmlNode* rt);
  XmlNode(const XmlNode& other);
  XmlNode& operator=(const XmlNode& other);
  ~XmlNode();

  // Parses the XML file at `path` and returns a node over its root element.
  // Throws std::runtime_error for a file that cannot be read, malformed XML or
  // a document without an element.
  static XmlNode loadFile(const std::string& path);
  // As loadFile, over the XML text `text` (copied; the caller's string may go).
  static XmlNode loadString(const std::string& text);

  // With an empty `childid`: whether the element has any child node;
  // otherwise whether it has a child element named `childid`.
  bool hasChild(const std::string& childid) const;
  // The first child element named `child_id` (with an empty name, the first
  // child node of any kind). A missing child prints "failed to get child:"
  // and the name on standard error and gives a node that refers to no element.
  XmlNode getChild(const std::string& child_id) const;
  // Every child element named `nodename`, in document order.
  std::vector<XmlNode> getChildren(std::string nodename) const;

  // Value of the first attribute named `key`; "" when there is none.
  std::string getAttrString(const std::string& key) const;
  // `def_value` when the attribute is absent; otherwise its leading decimal
  // integer (0 for text without leading digits), saturated to the int range.
  int getAttrDefault(const std::string& key, int def_value) const;
  // `def_value` when the attribute is absent; otherwise its leading decimal
  // or exponent form (0 for text that is not a number), out-of-range values
  // becoming +/-infinity.
  float getAttrDefault(const std::string& key, float def_value) const;

  // Whether this node refers to an element (or other document node).
  bool isValid() const { return p_node != nullptr; }
  // Whether this node's element is the document's root node.
  bool isRoot() const { return is_root; }
  // Name of the element; "" for a node that refers to no element.
  std::string getNodeName() const;
  // Text content of the element; "" when it has none.
  std::string getNodeValue() const;

 private:
  static XmlNode parse(std::shared_ptr<RapidFile> text, const std::string& origin);
  const char* findAttrValue(const std::string& key) const;

  // Non-owning: the node object that holds the document's root. Handed on to
  // copies and children, never dereferenced here.
  XmlNode* root;
  // Own text buffer; unused by the nodes made here (their text is in `file`).
  std::vector<char> m_buffer;
  bool is_root;
  RapidNode* p_root;
  RapidNode* p_node;
  // Reserved for documents appended to this node; empty in every node made here.
  std::vector<std::shared_ptr<RapidDocument>> copied_docs;
  std::vector<std::shared_ptr<RapidFile>> copied_files;
  std::shared_ptr<RapidDocument> doc;
  std::shared_ptr<RapidFile> file;
};
