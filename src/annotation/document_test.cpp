#include "annotation/document.h"

#include <gtest/gtest.h>

#include "host/errors.h"
#include "host/paths.h"
#include "test_support/temp_dir.h"

namespace morvell {
namespace {

TEST(DocumentTest, RoundTripsEverythingButDeclarationCommentsAndPIs) {
  const std::string body =
      "<annotation>\n\t<folder>VOC</folder>\n\t<object a=\"1\" b='x&amp;y'>"
      "\n\t\t<name>dog &lt;3</name>\n\t\t<empty/>\n\t</object>  \n"
      "</annotation>";
  const Document d = Document::parse(
      "<?xml version=\"1.0\"?>\n<!-- note -->\n" + body + "\n<?pi x?>\n",
      "a.xml");
  EXPECT_EQ(d.serialize(),
            "<annotation>\n\t<folder>VOC</folder>\n\t<object a=\"1\" "
            "b=\"x&amp;y\">\n\t\t<name>dog &lt;3</name>\n\t\t<empty/>\n\t"
            "</object>  \n</annotation>");
}

TEST(DocumentTest, TextIsTheCharacterDataBeforeTheFirstChild) {
  const Document d = Document::parse(
      "<r><a>12<b/>tail</a><c/><d></d><e> </e><f><![CDATA[4]]>5</f></r>", "x");
  std::string text;
  EXPECT_TRUE(element_text(d.find_child(d.root(), "a"), &text));
  EXPECT_EQ(text, "12");
  EXPECT_FALSE(element_text(d.find_child(d.root(), "c"), &text));
  EXPECT_FALSE(element_text(d.find_child(d.root(), "d"), &text));
  EXPECT_TRUE(element_text(d.find_child(d.root(), "e"), &text));
  EXPECT_EQ(text, " ");
  EXPECT_TRUE(element_text(d.find_child(d.root(), "f"), &text));
  EXPECT_EQ(text, "45");
  EXPECT_FALSE(d.find_child(d.root(), "A"));

  set_element_text(d.find_child(d.root(), "a"), "7");
  set_element_text(d.find_child(d.root(), "f"), "0");
  EXPECT_EQ(d.serialize(), "<r><a>7<b/>tail</a><c/><d/><e> </e><f>0</f></r>");
}

TEST(DocumentTest, MalformedDocumentsAreParseErrorsWithAPosition) {
  struct Case {
    const char* text;
    long line;
  };
  const Case cases[] = {
      {"<a>\n<b></a>", 2}, {"", 1},         {"   \n", 2},
      {"<a/><b/>", 1},     {"<a/>junk", 1}, {"<a x=1/>", 1},
  };
  for (const Case& c : cases) {
    try {
      Document::parse(c.text, "bad.xml");
      ADD_FAILURE() << c.text;
    } catch (const XmlParseError& e) {
      EXPECT_EQ(e.line(), c.line) << c.text;
      EXPECT_EQ(std::string(e.what()).rfind("bad.xml: ", 0), 0u) << e.what();
    }
  }
}

TEST(DocumentTest, EntitiesAreNeverExpandedOrFetched) {
  // Declared entities, recursive or external, are refused, not expanded.
  for (const char* xml :
       {"<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;\">]>"
        "<r>&b;</r>",
        "<!DOCTYPE r [<!ENTITY ext SYSTEM "
        "\"file:///etc/passwd\">]><r>&ext;</r>",
        "<r a=\"&undefined;\"/>"}) {
    try {
      Document::parse(xml, "x.xml");
      ADD_FAILURE() << xml;
    } catch (const XmlParseError& e) {
      EXPECT_NE(std::string(e.what()).find("is not supported"),
                std::string::npos);
    }
  }
  // A DOCTYPE that is not used, predefined entities, character references,
  // and '&' inside CDATA and comments are fine.
  const Document d = Document::parse(
      "<!DOCTYPE r [<!ENTITY a \"&#65;\">]><r>&amp;&lt;&#65;&#x42;"
      "<![CDATA[&a;]]><!-- &a; --></r>",
      "x.xml");
  EXPECT_EQ(d.serialize(), "<r>&amp;&lt;AB<![CDATA[&a;]]></r>");
}

TEST(DocumentTest, FilesAreReadAndWrittenWithOSErrors) {
  testing::TempDir tmp;
  const auto p = tmp.write("a.xml", "<a>1</a>");
  const Document d = Document::parse_file(p);
  d.copy().write_file(tmp / "b.xml");
  EXPECT_EQ(read_file(tmp / "b.xml"), "<a>1</a>");
  EXPECT_THROW(Document::parse_file(tmp / "missing.xml"), OSError);
  EXPECT_THROW(d.write_file(tmp / "missing/b.xml"), OSError);
}

}  // namespace
}  // namespace morvell
