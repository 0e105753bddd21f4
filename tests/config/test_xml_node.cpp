#include <gtest/gtest.h>
#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_utils.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/include/xml_parser.h"

namespace {

// The tests depend on these exact values. The Motor ids add up to 6, Motors mixes elements with
// stray text, Text starts with a text node, and the Group attributes each exercise one conversion,
// such as 12abc for a number with trailing letters.
constexpr const char* kDocument = R"(<Root>
  <Group id="12abc" empty="" limitQ="abc" neg=" -7" f="2.5e1" big="99999999999" huge="1e300">
    <A/>
    <B name="b"/>
  </Group>
  <Motors>
    <Motor id="1"/>
    <Other/>
    <Motor id="2"/>
    stray text
    <Other/>
    <Motor id="3"/>
  </Motors>
  <Leaf/>
  <Text>hello<Inner/></Text>
</Root>)";

// Short text for what an operation answered.
std::string describe(const XmlNode& node) {
  if (!node.isValid()) {
    return "<none>";
  }
  // A text node has no name, so an empty name on a valid node selects the value; the prefix keeps
  // the text hello distinct from an element called hello.
  return node.getNodeName().empty() ? "text:" + node.getNodeValue() : node.getNodeName();
}

std::string describe(const std::vector<XmlNode>& nodes) {
  std::string out = "[";
  for (const auto& n : nodes) {
    // The string starts as a single bracket, so its size exceeds 1 only after the first entry, and
    // only later entries get a comma: ids 1 and 2 give [Motor1,Motor2].
    out += (out.size() > 1 ? "," : "") + n.getNodeName() + n.getAttrString("id");
  }
  return out + "]";
}

std::string describe(float v) {
  // Default stream formatting gives six significant digits without trailing zeros, so 3.14f reads
  // 3.14 and an overflowed value reads inf; std::to_string would give 3.140000.
  std::ostringstream os;
  os << v;
  return os.str();
}

// One table row. The rows use positional initialisers, so the field order must match them.
struct EdgeCase {
  const char* what;
  std::function<std::string(const XmlNode& root)> op;
  std::string result;
  std::string out;  // expected standard output
  std::string err;  // expected standard error
};

TEST(XmlNodeTest, EdgeCasesAnswerAndDiagnose) {
  const XmlNode root = XmlNode::loadString(kDocument);
  // Evaluated inside each operation, while the streams are captured. A successful lookup prints
  // nothing, so any output a row sees comes from the call under test.
  auto group = [&] { return root.getChild("Group"); };
  auto leaf = [&] { return root.getChild("Leaf"); };
  // A failed getChild writes this fixed line to stdout and the requested name to stderr, so a row
  // for a missing child must expect both.
  const std::string missing_out = "xmlparser cannot get node\n";

  // For numbers, the default applies only when the attribute is absent. A value that is present
  // but has no digits gives 0: empty with default -1 answers 0, and abc with default 3.14 answers
  // 0. Attribute names are case-sensitive, so ID is absent although id exists.
  const std::vector<EdgeCase> cases = {
      {"child by exact name", [&](const XmlNode&) { return describe(group().getChild("B")); }, "B",
       "", ""},
      {"names are case-sensitive", [&](const XmlNode&) { return describe(group().getChild("b")); },
       "<none>", missing_out, "failed to get child:b\n"},
      {"empty name gives the first child",
       [&](const XmlNode&) { return describe(group().getChild("")); }, "A", "", ""},
      {"empty name gives the first child node even when it is text",
       [&](const XmlNode& r) { return describe(r.getChild("Text").getChild("")); }, "text:hello",
       "", ""},
      {"empty name on an element without children",
       [&](const XmlNode&) { return describe(leaf().getChild("")); }, "<none>", missing_out,
       "failed to get child:\n"},
      {"no Motor children", [&](const XmlNode&) { return describe(leaf().getChildren("Motor")); },
       "[]", "", ""},
      {"Motor children among other elements and text",
       [&](const XmlNode& r) { return describe(r.getChild("Motors").getChildren("Motor")); },
       "[Motor1,Motor2,Motor3]", "", ""},
      {"empty name matches no element",
       [&](const XmlNode&) { return describe(group().getChildren("")); }, "[]", "", ""},
      {"empty name matches no text node either",
       [&](const XmlNode& r) { return describe(r.getChild("Text").getChildren("")); }, "[]", "",
       ""},
      {"hasChild with an empty name on a leaf",
       [&](const XmlNode&) { return std::to_string(leaf().hasChild("")); }, "0", "", ""},
      {"hasChild with an empty name on a parent",
       [&](const XmlNode&) { return std::to_string(group().hasChild("")); }, "1", "", ""},
      {"hasChild by name", [&](const XmlNode&) { return std::to_string(group().hasChild("A")); },
       "1", "", ""},
      {"hasChild ignores text nodes",
       [&](const XmlNode& r) { return std::to_string(r.getChild("Motors").hasChild("stray")); },
       "0", "", ""},
      {"int: leading digits",
       [&](const XmlNode&) { return std::to_string(group().getAttrDefault("id", -1)); }, "12", "",
       ""},
      {"int: empty value",
       [&](const XmlNode&) { return std::to_string(group().getAttrDefault("empty", -1)); }, "0", "",
       ""},
      {"int: absent",
       [&](const XmlNode&) { return std::to_string(group().getAttrDefault("ID", -1)); }, "-1", "",
       ""},
      {"int: leading blanks and sign",
       [&](const XmlNode&) { return std::to_string(group().getAttrDefault("neg", 0)); }, "-7", "",
       ""},
      {"int: out of range saturates",
       [&](const XmlNode&) { return std::to_string(group().getAttrDefault("big", 0)); },
       std::to_string(INT_MAX), "", ""},
      {"float: not a number",
       [&](const XmlNode&) { return describe(group().getAttrDefault("limitQ", 3.14f)); }, "0", "",
       ""},
      {"float: absent",
       [&](const XmlNode&) { return describe(group().getAttrDefault("limitQd", 3.14f)); }, "3.14",
       "", ""},
      {"float: exponent form",
       [&](const XmlNode&) { return describe(group().getAttrDefault("f", 0.0f)); }, "25", "", ""},
      {"float: beyond the float range",
       [&](const XmlNode&) { return describe(group().getAttrDefault("huge", 0.0f)); }, "inf", "",
       ""},
      {"string: present",
       [&](const XmlNode&) { return group().getChild("B").getAttrString("name"); }, "b", "", ""},
      {"string: absent", [&](const XmlNode&) { return group().getAttrString("name"); }, "", "", ""},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The operation must run between starting and ending both captures. The captures end before
    // the expectations so that failure messages reach the real output.
    const std::string result = c.op(root);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
}

// A node that refers to no element reads as an element without children or
// attributes, whether it was default-constructed or came from a missing child.
TEST(XmlNodeTest, NodeWithoutElementReadsAsEmptyElement) {
  const XmlNode root = XmlNode::loadString(kDocument);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The lookup fails on purpose; its diagnostics are captured and dropped to keep the test output
  // quiet.
  const XmlNode from_missing = root.getChild("Missing");
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();

  // Both origins of an element-less node go through the same checks, so a difference between a
  // default-constructed node and a missed lookup would show here.
  for (const XmlNode& node : {XmlNode(), from_missing}) {
    EXPECT_FALSE(node.isValid());
    EXPECT_FALSE(node.isRoot());
    EXPECT_FALSE(node.hasChild(""));
    EXPECT_FALSE(node.hasChild("Motor"));
    EXPECT_TRUE(node.getChildren("Motor").empty());
    EXPECT_EQ(node.getAttrString("enable"), "");
    EXPECT_EQ(node.getAttrDefault("id", -1), -1);
    EXPECT_EQ(node.getAttrDefault("limitQ", 0.5f), 0.5f);
    EXPECT_EQ(node.getNodeName(), "");

    // Of the calls in this loop only getChild is expected to print, and it reports the same text
    // as a miss on a real element.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(node.getChild("LeftArmCan").isValid());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "xmlparser cannot get node\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "failed to get child:LeftArmCan\n");
  }
}

// Copies and children share the document and its text: they keep reading
// after every node they came from is gone. Under AddressSanitizer a node that
// did not hold the text would read freed memory here.
TEST(XmlNodeTest, CopiesAndChildrenOutliveTheirSources) {
  // Optionals are declared outside the block but filled inside it, and reset() can later destroy
  // one node at a chosen point.
  std::optional<XmlNode> copy_of_child;
  std::optional<XmlNode> child_of_copy;
  {
    const XmlNode root = XmlNode::loadString(kDocument);
    const XmlNode motors = root.getChild("Motors");
    // Index 1 is the second Motor, with id 2. The vector it is copied from is a temporary that
    // dies at the end of this statement.
    copy_of_child.emplace(motors.getChildren("Motor").at(1));
    const XmlNode root_copy(root);  // NOLINT(performance-unnecessary-copy-initialization)
    child_of_copy.emplace(root_copy.getChild("Group"));
  }
  EXPECT_EQ(copy_of_child->getAttrDefault("id", -1), 2);
  EXPECT_EQ(copy_of_child->getNodeName(), "Motor");
  EXPECT_EQ(child_of_copy->getChild("B").getAttrString("name"), "b");
  EXPECT_EQ(child_of_copy->getChildren("A").size(), 1u);

  // The last holder of one document going away does not affect another's.
  copy_of_child.reset();
  // Both optionals stem from the single loadString call above, so this read shows that the
  // remaining node still keeps that document alive. The value 12abc reads as 12.
  EXPECT_EQ(child_of_copy->getAttrDefault("id", 0), 12);
}

// A host that parses with rapidxml itself hands the document and its text to
// the node constructor; the nodes then own both.
TEST(XmlNodeTest, HostParsedDocumentIsHeldByItsNodes) {
  XmlNode group;
  {
    std::istringstream in(kDocument);
    auto text = std::make_shared<rapidxml::file<char>>(in);
    auto doc = std::make_shared<rapidxml::xml_document<char>>();
    // rapidxml parses in place: it writes terminators into the buffer, and its nodes point into
    // that buffer. The text must therefore be writable and live as long as the document.
    doc->parse<0>(text->data());
    auto* top = doc->first_node();
    // The top element is passed twice and the resulting node reports itself as root, while the
    // Group child taken from it does not.
    const XmlNode root(top, top, doc, text, nullptr);
    EXPECT_TRUE(root.isRoot());
    // After this block the local doc and text pointers are gone, so group alone has to keep both
    // alive for the reads below.
    group = root.getChild("Group");
  }
  EXPECT_FALSE(group.isRoot());
  EXPECT_EQ(group.getChild("B").getAttrString("name"), "b");
}

TEST(XmlNodeTest, AssignmentSharesTheDocumentAndSelfAssignmentKeepsIt) {
  XmlNode node = XmlNode::loadString(kDocument).getChild("Group");
  XmlNode& same = node;
  // Assigning through the alias is a real self-assignment; releasing the old document before
  // taking the new one would lose it here.
  node = same;
  EXPECT_EQ(node.getNodeName(), "Group");
  EXPECT_EQ(node.getAttrDefault("id", -1), 12);

  XmlNode target;
  target = node;
  // Drops this node's share of the document, so target must hold its own for the next read.
  node = XmlNode();
  EXPECT_EQ(target.getChild("A").getNodeName(), "A");
}

TEST(XmlNodeTest, LoadsFromFile) {
  const std::string path = testing::TempDir() + "zuvo_xml_node_test.xml";
  {
    // The inner block closes the stream, which flushes the content to disk before loadFile opens
    // it.
    std::ofstream out(path);
    out << "<?xml version=\"1.0\"?>\n<!-- motors -->\n" << kDocument;
  }
  const XmlNode root = XmlNode::loadFile(path);
  // The file is deleted before the node is read, so the checks below also show that nothing is
  // fetched from disk later.
  std::remove(path.c_str());
  EXPECT_TRUE(root.isRoot());
  EXPECT_EQ(root.getNodeName(), "Root");
  EXPECT_EQ(root.getChild("Motors").getChildren("Motor").size(), 3u);
}

TEST(XmlNodeTest, BadDocumentsThrowClearErrors) {
  const std::string missing = testing::TempDir() + "zuvo_no_such_file.xml";
  struct Bad {
    std::function<void()> load;
    std::string message_part;
  };
  // Builds 100000 nested elements. rapidxml descends recursively, so such depth has to be refused
  // before it can exhaust the stack.
  const std::string deep = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "<a>";
    for (int i = 0; i < 100000; ++i) s += "</a>";
    return s;
  }();
  // A missing path and a directory must give different messages, one for opening and one for
  // reading. Text that parses but holds no element, such as a lone comment, is also an error.
  const std::vector<Bad> cases = {
      {[&] { XmlNode::loadFile(missing); }, "cannot open XML file: " + missing},
      {[&] { XmlNode::loadFile(testing::TempDir()); }, "cannot read XML file"},
      {[] { XmlNode::loadString("<Root><Motor id=\"1\"></Root"); }, "malformed XML in text"},
      {[] { XmlNode::loadString("<Root attr=unquoted/>"); }, "malformed XML in text"},
      {[] { XmlNode::loadString(""); }, "has no element"},
      {[] { XmlNode::loadString("<!-- only a comment -->"); }, "has no element"},
      {[&] { XmlNode::loadString(deep); }, "nested deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message_part);
    try {
      c.load();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      // Only a part of the message is compared, since the full text may carry more detail. An
      // exception of another type is not caught here and fails the test.
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
  // Nesting up to the limit, with comments, CDATA and quoted '>' that do not
  // nest, still loads.
  std::string ok;
  // Counting the tags inside the comment and the CDATA section as open elements would add three
  // levels per round, 768 in all, and wrongly exceed the limit of 256.
  for (int i = 0; i < 256; ++i) ok += "<a k=\"x>y\"><!-- <b> --><![CDATA[<c>]]><d/>";
  for (int i = 0; i < 256; ++i) ok += "</a>";
  // The loaded node is the outermost element, so getChild reaches the second level; its attribute
  // shows that the quoted bracket did not end the tag.
  EXPECT_EQ(XmlNode::loadString(ok).getChild("a").getAttrString("k"), "x>y");
}

// Nesting hidden behind constructs that a scan of its own might read differently from the
// parser: a declaration that ends at its first '>', quotes in element names, '/>' inside an
// attribute value, an end tag inside a comment. Each would overflow the parser's stack.
TEST(XmlNodeTest, DeepNestingIsRefusedWhateverHidesIt) {
  constexpr int kLevels = 200000;
  const auto nested = [&](const std::string& prefix, const std::string& open,
                          const std::string& close) {
    std::string s = prefix;
    for (int i = 0; i < kLevels; ++i) s += open;
    for (int i = 0; i < kLevels; ++i) s += close;
    return s;
  };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"doctype ended by its first '>'", nested("<!DOCTYPE x ]>", "<a>", "</a>")},
      {"declaration with an open bracket", nested("<!x[>", "<a>", "</a>")},
      {"quote in element names", nested("", "<a\"b>", "</a\"b>")},
      {"'/>' in an attribute value", nested("", "<a k=\"/>\">", "</a>")},
      {"end tag in a comment", nested("", "<a><!--</a>-->", "</a>")},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    try {
      XmlNode::loadString(text);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("nested deeper than 256 levels"), std::string::npos)
          << e.what();
    }
  }
}

// Element nesting of a document as rapidxml builds it; elements named in `leaves` (written
// self-closing, so they open no level) are not counted.
int domDepth(const rapidxml::xml_node<char>* node, const std::vector<std::string>& leaves) {
  int deepest = 0;
  for (auto* child = node->first_node(); child != nullptr; child = child->next_sibling()) {
    const std::string name(child->name(), child->name_size());
    if (child->type() == rapidxml::node_element &&
        std::find(leaves.begin(), leaves.end(), name) == leaves.end()) {
      deepest = std::max(deepest, 1 + domDepth(child, leaves));
    }
  }
  return deepest;
}

// Documents mixing every construct the parser skips with elements whose names and attributes
// hold quotes, '<', '/>' and end-tag lookalikes, nested to just within and just beyond the limit:
// loading succeeds exactly when the parser's own nesting is within it.
TEST(XmlNodeTest, DepthLimitFollowsTheParsersNesting) {
  const std::vector<std::string> flat = {
      "<!-- <x> </x> <y/> -- -> -->",
      "<![CDATA[<x> ]] ]> </x>]]>",
      "<?pi <x> ?>",
      "<?xml version=\"1.0\"?>",
      "<!x[>",
      "<!ELEMENT e (a|b)>",
      "<!DOCTYPE d ]>",
      "<!DOCTYPE d [ <!ENTITY e \"<x>\"> [ ] ] >",
      "text &lt;x&gt; > /> ]]> ",
      "<e k=\"/>\" j='</e>' l=\"<x>\"/>",
      "<q\"r/>",
      "<s't u=\"'\" v='\"'/>",
      "\t\r\n ",
      "&#60;x&#62;",
  };
  const std::vector<std::pair<std::string, std::string>> elements = {
      {"<a>", "</a>"},     {"<b\"c k=\"/>\">", "</b\"c>"}, {"<d'e j='</d>'>", "</d'e >"},
      {"<f<g>", "</f<g>"}, {"<h  x = \"1\"\n>", "</h\t>"}, {"<i!j>", "</i!j>"},
  };
  const std::vector<std::string> leaves = {"e", "q\"r", "s't"};
  std::mt19937 rng(29);
  std::function<std::string(int)> body = [&](int levels) {
    std::string s;
    const int parts = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < parts; ++k) {
      if (levels > 0 && rng() % 2 == 0) {
        const auto& e = elements[rng() % elements.size()];
        s += e.first + body(levels - 1) + e.second;
      } else {
        s += flat[rng() % flat.size()];
      }
    }
    return s;
  };
  for (int trial = 0; trial < 60; ++trial) {
    SCOPED_TRACE(trial);
    const std::string inner = body(6);
    const std::string wrapped = "<w>" + inner + "</w>";
    std::vector<char> probe(wrapped.begin(), wrapped.end());
    probe.push_back('\0');
    rapidxml::xml_document<char> probe_doc;
    probe_doc.parse<rapidxml::parse_default>(probe.data());
    const int inner_depth = domDepth(&probe_doc, leaves) - 1;
    for (const int total : {256, 257}) {
      const int wrappers = total - inner_depth;
      std::string text;
      for (int i = 0; i < wrappers; ++i) text += "<w>";
      text += inner;
      for (int i = 0; i < wrappers; ++i) text += "</w>";
      std::vector<char> copy(text.begin(), text.end());
      copy.push_back('\0');
      rapidxml::xml_document<char> doc;
      doc.parse<rapidxml::parse_default>(copy.data());
      ASSERT_EQ(domDepth(&doc, leaves), total);
      bool loaded = true;
      try {
        XmlNode::loadString(text);
      } catch (const std::runtime_error& e) {
        loaded = false;
        EXPECT_NE(std::string(e.what()).find("nested deeper than 256 levels"), std::string::npos)
            << e.what();
      }
      EXPECT_EQ(loaded, total <= 256) << text.substr(wrappers * 3, inner.size());
    }
  }
}

// Nodes of one document are read from several threads at once (the motor
// start-up tasks each read their own elements).
TEST(XmlNodeTest, ConcurrentReadsOfOneDocument) {
  const XmlNode motors = XmlNode::loadString(kDocument).getChild("Motors");
  std::vector<std::thread> readers;
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<int> sums(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop goes on changing it; motors and sums may be
    // captured by reference since the threads are joined before either goes away.
    readers.emplace_back([&motors, &sums, t] {
      for (int i = 0; i < 200; ++i) {
        // Copying in each pass makes the threads take and release shares of the same document
        // concurrently, in addition to reading it.
        const XmlNode copy = motors;
        for (const auto& m : copy.getChildren("Motor")) {
          sums[t] += m.getAttrDefault("id", 0);
        }
      }
    });
  }
  for (auto& r : readers) r.join();
  // Each pass adds ids 1 + 2 + 3 = 6, so 200 passes give 1200 per thread.
  for (int s : sums) EXPECT_EQ(s, 200 * 6);
}

}  // namespace
