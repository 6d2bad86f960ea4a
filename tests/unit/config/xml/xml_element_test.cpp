/*
 * Tests ccXML_Element, a small XML reader and writer. After LoadText, Tag keeps a tag's
 * attributes, Name is only the tag word and Text is trimmed. Closing tags match by name without
 * case, entities stay as written, and an empty-element tag is read as a start tag that never
 * closes. A load fails on empty or unclosed input, on nesting deeper than 64 or on 4 MB of
 * content, and keeps what it read. Save writes the declaration and a two-space indented tree, and
 * Find follows slash paths from the root without regard to case.
 */
#include <gtest/gtest.h>

#include "config/xml/ccXML_Element.h"
#include "support/TempFolder.h"

namespace korvex {
namespace {

// The exact first line Save writes, also fed to LoadText as input.
constexpr const char* kDeclarationLine =
    "<?xml version = \"1.0\" encoding = \"ISO-8859-1\" standalone = \"yes\" ?>\n";

TEST(XmlReader, ReadsDeclarationRootAndTrimmedChildTexts) {
    ccXML_Element root;
    ASSERT_TRUE(root.LoadText(std::string(kDeclarationLine) + "<lists>\r\n  <a>one</a>\n  <b>  two words \r\n</b>\n</lists>\n"));
    EXPECT_EQ(root.Tag(), "lists");
    ASSERT_EQ(root.Children().size(), 2u);
    EXPECT_EQ(root.Children()[0]->Tag(), "a");
    EXPECT_EQ(root.Children()[0]->Text(), "one");
    EXPECT_EQ(root.Children()[1]->Text(), "two words");
    EXPECT_EQ(root.Text(), "") << "the root keeps the text before its last tag";
}

TEST(XmlReader, KeepsAttributesInTheTagAndClosesByNameWithoutCase) {
    ccXML_Element root;
    ASSERT_TRUE(root.LoadText("<zones version=\"2\"><A>x</a><entity>a &amp; b</entity></zones>"));
    EXPECT_EQ(root.Tag(), "zones version=\"2\"");
    EXPECT_EQ(root.Name(), "zones");
    ASSERT_EQ(root.Children().size(), 2u);
    EXPECT_EQ(root.Children()[0]->Text(), "x");
    EXPECT_EQ(root.Children()[1]->Text(), "a &amp; b") << "no entity expansion";
    // An empty-element tag is a start tag ("e/") that nothing ever closes.
    EXPECT_FALSE(root.LoadText("<zones><e/></zones>"));
    // The refused load still leaves the unclosed "e/" element in the tree.
    EXPECT_EQ(root.Children().at(0)->Tag(), "e/");
}

struct RefusedCase {
    const char* name;
    std::string document;
};

class XmlRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(XmlRefused, LoadReturnsFalse) {
    ccXML_Element root;
    EXPECT_FALSE(root.LoadText(GetParam().document));
}

// Builds depth levels of <n> with their closing tags; nested(2) gives "<n><n></n></n>".
std::string nested(int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
        open += "<n>";
        close += "</n>";
    }
    return open + close;
}

// Depth 65 is one past the 64 that a later test accepts, and the 4 MB body of 'x' alone reaches
// the size limit.
INSTANTIATE_TEST_SUITE_P(
    All, XmlRefused,
    ::testing::Values(RefusedCase{"empty", ""}, RefusedCase{"declaration_only", kDeclarationLine},
                      RefusedCase{"root_without_end", "<lists><a>one</a>"},
                      RefusedCase{"eof_inside_tag", "<lists><a"},
                      RefusedCase{"deeper_than_64", nested(65)},
                      RefusedCase{"larger_than_4mb", "<big>" + std::string(4 * 1024 * 1024, 'x') + "</big>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(XmlReader, AcceptsDepth64AndKeepsWhatWasReadWhenCutShort) {
    ccXML_Element root;
    EXPECT_TRUE(root.LoadText(nested(64)));
    // The load stops inside b's text, yet both children read so far remain and a's text is intact.
    ASSERT_FALSE(root.LoadText("<lists><a>one</a><b>tw"));
    ASSERT_EQ(root.Children().size(), 2u);
    EXPECT_EQ(root.Children()[0]->Text(), "one");
}

TEST(XmlReader, EveryCutOfADocumentFailsCleanly) {
    const std::string document = std::string(kDeclarationLine) + "<l a=\"1\">\n <a>one</a>\n <b><c>t</c></b>\n</l>\n";
    for (size_t cut = 0; cut < document.size(); ++cut) {
        ccXML_Element root;
        const bool complete = root.LoadText(document.substr(0, cut));
        // Only prefixes that include all of "</l>" load fully; the cut just before the final
        // newline counts as complete, so the trailing newline is optional.
        EXPECT_EQ(complete, cut >= document.find("</l>") + 4) << "cut at " << cut;
    }
}

TEST(XmlWriter, WritesDeclarationAndIndentedTreeDurably) {
    test::TempFolder folder;
    ccXML_Element root("lists");
    root.AddChild("a", "one");
    // The text of an element that has children is not written, as the expected file shows.
    ccXML_Element& b = root.AddChild("b kind=\"x\"", "not written");
    b.AddChild("c", "two");
    const std::string file = (folder / "out.xml").string();
    ASSERT_TRUE(root.Save(file));
    EXPECT_EQ(test::ReadFileText(file), std::string(kDeclarationLine) +
                                            "<lists>\n  <a>one</a>\n  <b kind=\"x\">\n    <c>two</c>\n  </b>\n</lists>\n");
    // A successful save leaves no file named with the ".new" suffix beside the target.
    EXPECT_FALSE(std::filesystem::exists(file + ".new"));

    ccXML_Element back;
    ASSERT_TRUE(back.Load(file));
    EXPECT_EQ(back.DocumentText(), root.DocumentText()) << "what the writer writes reads back the same";
    // Saving into a folder that does not exist returns false.
    EXPECT_FALSE(root.Save((folder / "missing" / "out.xml").string()));
}

TEST(XmlFind, FindsByPathFromTheRootWithOrWithoutItsName) {
    ccXML_Element root;
    ASSERT_TRUE(root.LoadText("<lists><a>one</a><b><c>deep</c></b></lists>"));
    ASSERT_NE(root.Find("lists/a"), nullptr);
    EXPECT_EQ(root.Find("lists/a")->Text(), "one");
    // A path without the root's name resolves to the same element as the path that includes it.
    EXPECT_EQ(root.Find("a"), root.Find("lists/a"));
    ASSERT_NE(root.Find("LISTS/B/c"), nullptr);
    EXPECT_EQ(root.Find("LISTS/B/c")->Text(), "deep");
    // A path of only the root's name returns the root itself.
    EXPECT_EQ(root.Find("lists"), &root);
    EXPECT_EQ(root.Find("x"), nullptr);
    EXPECT_EQ(root.Find("b/x"), nullptr);
}

}  // namespace
}  // namespace korvex
