/*
 * Pins what a Document keeps of its source and how parsing fails, using literal XML and exact
 * expected strings. Most tests go through Document::parse() and read the tree back with
 * serialize() or the lookup functions; the failure tests catch the exception and compare its
 * message, kind or position. ADD_FAILURE() marks an input that parsed when it should have thrown,
 * and the loop still goes on to the next case. The last two tests read real paths through
 * parse_file().
 */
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
  // The quotes round b come back double, while whitespace inside the root is character data and
  // stays, down to the two spaces before the last newline. Expat does not report the newlines
  // outside the root as character data, so they are gone.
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
  // An empty pcdata run adds no node, so <c/> and <d></d> give the same tree, and both are written
  // in the short form below.
  EXPECT_FALSE(element_text(d.find_child(d.root(), "c"), &text));
  EXPECT_FALSE(element_text(d.find_child(d.root(), "d"), &text));
  EXPECT_TRUE(element_text(d.find_child(d.root(), "e"), &text));
  EXPECT_EQ(text, " ");
  // The CDATA section and the text after it are two nodes, "4" and "5", read as one run.
  EXPECT_TRUE(element_text(d.find_child(d.root(), "f"), &text));
  EXPECT_EQ(text, "45");
  EXPECT_FALSE(d.find_child(d.root(), "A"));

  // Setting replaces the leading run alone: "tail" after <b/> stays, and the two nodes of f give
  // way to a single "0".
  set_element_text(d.find_child(d.root(), "a"), "7");
  set_element_text(d.find_child(d.root(), "f"), "0");
  EXPECT_EQ(d.serialize(), "<r><a>7<b/>tail</a><c/><d/><e> </e><f>0</f></r>");
}

TEST(DocumentTest, FirstCharacterXmlCannotHold) {
  struct Case {
    std::string text;
    const char* bad;
  };
  // A well-formed sequence for a forbidden character is named by code point: ed a0 80 decodes to
  // 0xD800. Bytes that are not UTF-8 are named by the byte where the bad sequence starts. The text
  // with a NUL needs its explicit length, or the string would end at "ca".
  const Case cases[] = {
      {"cat", ""},
      {"tab\tline\nreturn\r", ""},
      {"\xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbd \xf0\x90\x80\x80 "
       "\xf4\x8f\xbf\xbf",
       ""},  // U+D7FF, U+E000, U+FFFD, U+10000, U+10FFFF
      {std::string("ca\0t", 4), "U+0000"},
      {"ca\x01t", "U+0001"},
      {"a\x1f", "U+001F"},
      {"ok\xc2\x85\x7f", ""},      // U+0085 and DEL are held
      {"\xed\xa0\x80", "U+D800"},  // a surrogate
      {"x\xef\xbf\xbe", "U+FFFE"},
      {"\xef\xbf\xbf", "U+FFFF"},
      {"caf\xe9", "byte 0xe9"},           // ISO-8859-1, not UTF-8
      {"\xc0\xaf", "byte 0xc0"},          // an overlong '/'
      {"\xe0\x80\xaf", "byte 0xe0"},      // likewise
      {"\xf4\x90\x80\x80", "byte 0xf4"},  // beyond U+10FFFF
      {"\xe2\x82", "byte 0xe2"},          // cut short
      {"\x80", "byte 0x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_char_xml_cannot_hold(c.text), c.bad) << c.text;
  }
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

TEST(DocumentTest, MalformedXmlFailsWithTheHostsMessageAndPosition) {
  struct Case {
    const char* text;
    const char* message;  // after "bad.xml: "
    long line, column;
  };
  // Lines count from 1 and columns from 0: in the first case the & is the seventh character,
  // column 6. An undefined entity in text is reported at the reference and named; one in an
  // attribute is reported at the start of its tag, without the name.
  const Case cases[] = {
      {"<r>dog&#0;cat</r>",
       "reference to invalid character number: line 1, column 6", 1, 6},
      {"<r>\x0b</r>", "not well-formed (invalid token): line 1, column 3", 1,
       3},
      {"<r>\n<x:y/></r>", "unbound prefix: line 2, column 0", 2, 0},
      {"<r a=\"1\" a=\"2\"/>", "duplicate attribute: line 1, column 9", 1, 9},
      {"<r><!-- a -- b --></r>",
       "not well-formed (invalid token): line 1, column 12", 1, 12},
      {"<r>]]></r>", "not well-formed (invalid token): line 1, column 5", 1, 5},
      // An attribute holding "<!--" hides nothing.
      {"<annotation x=\"<!--\"><f>&foo;</f><g y=\"-->\"/></annotation>",
       "not well-formed (invalid token): line 1, column 15", 1, 15},
      // External entities are never read; undeclared ones are refused.
      {"<!DOCTYPE r [<!ENTITY ext SYSTEM \"file:///etc/passwd\">]><r>&ext;"
       "</r>",
       "undefined entity &ext;: line 1, column 59", 1, 59},
      {"<r a=\"&undefined;\"/>", "undefined entity: line 1, column 0", 1, 0},
  };
  for (const Case& c : cases) {
    try {
      Document::parse(c.text, "bad.xml");
      ADD_FAILURE() << c.text;
    } catch (const XmlParseError& e) {
      EXPECT_EQ(e.what(), "bad.xml: " + std::string(c.message)) << c.text;
      EXPECT_EQ(e.line(), c.line) << c.text;
      EXPECT_EQ(e.column(), c.column) << c.text;
    }
  }
}

TEST(DocumentTest, InternalEntitiesAndDeclaredEncodingsAreDecoded) {
  struct Case {
    std::string text, written;
  };
  // Entities expand inside entities: b is three times the ten letters of a, hence 30. A CDATA
  // section keeps &a; as literal text. Output is UTF-8 whatever the source declared, so byte 80 of
  // windows-1252 becomes the three bytes of U+20AC.
  const Case cases[] = {
      {"<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;\">]>"
       "<r>&b;</r>",
       "<r>" + std::string(30, 'a') + "</r>"},
      {"<!DOCTYPE r [<!ENTITY n \"10\">]><r x=\"&n;\"><v>&n;</v></r>",
       "<r x=\"10\"><v>10</v></r>"},
      {"<!DOCTYPE r [<!ENTITY a \"&#65;\">]><r>&amp;&lt;&#65;&#x42;"
       "<![CDATA[&a;]]><!-- &a; --></r>",
       "<r>&amp;&lt;AB<![CDATA[&a;]]></r>"},
      {"<?xml version=\"1.0\" encoding=\"windows-1252\"?><r>caf\xe9\x80</r>",
       "<r>caf\xc3\xa9\xe2\x82\xac</r>"},
      {"<?xml version=\"1.0\" encoding=\"koi8-r\"?><r>\xc1</r>",
       "<r>\xd0\xb0</r>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Document::parse(c.text, "x.xml").serialize(), c.written)
        << c.text;
  }
}

TEST(DocumentTest, DeclaredEncodingsTheHostRefusesFailAsThere) {
  struct Case {
    const char* encoding;
    const char* message;  // after "x.xml: "
    ErrorKind kind;
  };
  const Case cases[] = {
      {"foo", "unknown encoding: foo", ErrorKind::kLookup},
      {"hex",
       "'hex' is not a text encoding; use codecs.decode() to handle "
       "arbitrary codecs",
       ErrorKind::kLookup},
      {"shift_jis", "multi-byte encodings are not supported",
       ErrorKind::kValue},
  };
  for (const Case& c : cases) {
    try {
      Document::parse("<?xml version=\"1.0\" encoding=\"" +
                          std::string(c.encoding) + "\"?><r/>",
                      "x.xml");
      ADD_FAILURE() << c.encoding;
    } catch (const Error& e) {
      // The error raised while the encoding is looked up is kept by fail(), and feed() rethrows it
      // ahead of expat's own, so it carries no line or column.
      EXPECT_EQ(e.what(), "x.xml: " + std::string(c.message));
      EXPECT_EQ(e.kind(), c.kind) << c.encoding;
    }
  }
}

TEST(DocumentTest, NamespacesAreTheParsersAndSurviveACopy) {
  const Document d = Document::parse(
      "<r xmlns:p=\"u\" a=\"1\"><object/><p:object/><s b=\"2\" xmlns=\"d\">"
      "<object/><t xmlns=\"\"><object/></t></s></r>",
      "x.xml");
  // Whether an element is in a namespace is recorded by node object outside the pugixml tree, so
  // the copy, with nodes of its own, has to answer the same questions.
  const Document c = d.copy();
  for (const Document* doc : {&d, &c}) {
    const pugi::xml_node r = doc->root();
    EXPECT_TRUE(doc->has_tag(r.first_child(), "object"));
    EXPECT_FALSE(doc->has_tag(r.first_child().next_sibling(), "object"));
    EXPECT_FALSE(doc->find_child(r, "s"));
    // pugixml's child() goes by the written name alone, so it reaches the s that find_child()
    // passes over for being in namespace d.
    const pugi::xml_node s = r.child("s");
    EXPECT_FALSE(doc->find_child(s, "object"));
    // xmlns="" takes the default namespace away again, so this object counts as plain.
    EXPECT_TRUE(doc->find_child(s.child("t"), "object"));
  }
  // Declarations stay where they stood among the attributes.
  EXPECT_EQ(c.serialize(),
            "<r xmlns:p=\"u\" a=\"1\"><object/><p:object/><s b=\"2\" "
            "xmlns=\"d\"><object/><t xmlns=\"\"><object/></t></s></r>");
  // Where the source bytes cannot be read as ASCII, they come first.
  static const char kUtf16[] =
      "\xff\xfe<\0r\0 \0a\0=\0'\0001\0'\0 \0x\0m\0l\0n\0s\0=\0'\0d\0'\0/"
      "\0>\0";
  // The size is given because the text is full of NUL bytes; the minus one drops the literal's own
  // terminator. In the literal, \0001 is a NUL followed by the digit 1.
  const std::string utf16(kUtf16, sizeof kUtf16 - 1);
  EXPECT_EQ(Document::parse(utf16, "x.xml").serialize(),
            "<r xmlns=\"d\" a=\"1\"/>");
}

TEST(DocumentTest, AnEndlessFileFailsAtItsFirstBadByte) {
  try {
    // The file never ends, so the parse must stop at the first piece: feed() throws there and
    // feed_file() reads no further.
    Document::parse_file("/dev/zero");
    ADD_FAILURE();
  } catch (const XmlParseError& e) {
    EXPECT_EQ(std::string(e.what()),
              "/dev/zero: not well-formed (invalid token): line 1, column 0");
  }
}

TEST(DocumentTest, FilesAreReadAndWrittenWithOSErrors) {
  testing::TempDir tmp;
  const auto p = tmp.write("a.xml", "<a>1</a>");
  const Document d = Document::parse_file(p);
  d.copy().write_file(tmp / "b.xml");
  EXPECT_EQ(read_file(tmp / "b.xml"), "<a>1</a>");
  EXPECT_THROW(Document::parse_file(tmp / "missing.xml"), OSError);
  // Writing does not create the missing directory.
  EXPECT_THROW(d.write_file(tmp / "missing/b.xml"), OSError);
}

}  // namespace
}  // namespace morvell
