// The product module table: exact rows, case-sensitive lookup, no rows for the
// unlisted tools.
#include "Common/ProductModules.h"

#include <gtest/gtest.h>

namespace {

// The key is the module name without its extension and in its exact case. A miss, the empty name
// included, yields an empty optional.
TEST(ProductModules, LooksUpFileNamesByExactModuleName) {
    struct Case {
        const wchar_t* name;
        const wchar_t* file; // nullptr: no row
    } cases[] = {
        {L"ConfMirror", L"ConfMirror.dll"},
        {L"ConsolePanel", L"ConsolePanel.ocx"},
        {L"MailHost", L"MailHost.exe"},
        {L"JournalUnpack", L"JournalUnpack.exe"},
        {L"confmirror", nullptr},
        {L"CONFMIRROR", nullptr},
        {L"ConfMirror.dll", nullptr},
        {L"LogCompressor", nullptr},
        {L"", nullptr},
    };
    for (const Case& c : cases) {
        auto found = ProductModules::FileNameOf(c.name);
        if (c.file) {
            // Has to stop the test here, because the next line dereferences the optional.
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(*found, c.file);
        } else {
            EXPECT_FALSE(found.has_value());
        }
    }
}

TEST(ProductModules, HoldsTheTwentyOneShippedFiles) {
    const auto& table = ProductModules::Table();
    EXPECT_EQ(table.size(), 21u);
    // A prefix comparison: "ConfMirror" must match the first ten characters of "ConfMirror.dll",
    // whatever extension follows.
    for (const auto& [name, file] : table)
        EXPECT_EQ(file.compare(0, name.size(), name), 0) << "file name starts with its module name";
}

} // namespace
