/*
 * Tests the file-backed registry store that holds the settings, its key and value wrappers, the
 * process-wide free accessors, and export and import in the registry editor text format. Each
 * fixture test opens a RegistryStore on a file in a fresh temporary folder. ccRegistry_Key objects
 * walk paths in it from HKEY_LOCAL_MACHINE and read or write typed values. The import tests
 * require a malformed or oversized text to fail with a ccException that names its line and to
 * leave the store as it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/store/RegistryStore.h"
#include "config/store/RegistryText.h"
#include "config/store/ccRegistry_Key.h"
#include "base/ccException.h"
#include "support/TempFolder.h"

namespace korvex {
namespace {

// Gives each test a fresh store file. section() creates HKEY_LOCAL_MACHINE\SOFTWARE\Korvex\name,
// enters it and returns the key positioned there.
struct StoreFixture : ::testing::Test {
    test::TempFolder folder;
    std::string dbPath = (folder / "registry.db").string();
    // Declared after dbPath because it is built from it; members are initialised in declaration
    // order.
    RegistryStore store{dbPath};

    ccRegistry_Key section(const std::string& name) {
        ccRegistry_Key key(store, ccRegistry_Key::Root::LocalMachine);
        EXPECT_TRUE(key.CreateSubKey("SOFTWARE\\Korvex\\" + name));
        return key;
    }
};

// Opening the store must leave the file readable and writable by its owner only.
TEST_F(StoreFixture, DatabaseIsPrivateToItsOwner) {
    struct stat info {};
    ASSERT_EQ(::stat(dbPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Missing values give the caller's default. Reading a value as another type does not fall back to
// the default, as the cases below show.
TEST_F(StoreFixture, ReadsFallBackToDefaultsAndFollowTheTypeRules) {
    ccRegistry_Key smtp = section("SMTP");
    EXPECT_EQ(smtp.ReadString("Server", "fallback"), "fallback");
    EXPECT_EQ(smtp.ReadDWORD("Port", 25), 25u);

    smtp.WriteValue(ccRegistry_Value("Port", 2525u));
    smtp.WriteValue(ccRegistry_Value("Server", "abcd"));
    // a number read as text is empty, not the default
    EXPECT_EQ(smtp.ReadString("Port", "fallback"), "");
    // a text of four or more characters read as a number: its first four bytes
    EXPECT_EQ(smtp.ReadDWORD("Server", 7), 0x64636261u);
    // a value shorter than four bytes: the missing high bytes count as 0
    smtp.WriteValue(ccRegistry_Value("Short", static_cast<uint16_t>(0x0102)));
    // The two-byte value 0x0102 reads as 0x00000102.
    EXPECT_EQ(smtp.ReadDWORD("Short", 7), 0x0102u);
    smtp.WriteValue(ccRegistry_Value("Shorter", static_cast<uint8_t>(0x7f)));
    EXPECT_EQ(smtp.ReadDWORD("Shorter", 7), 0x7fu);
}

// The stored record holds the 17 bytes of the text and no terminator. The wrapper built from bytes
// and a type counts an appended zero instead, and Text() on a number value is empty.
TEST_F(StoreFixture, TextIsStoredWithoutItsZeroByteAndReadsBackWhole) {
    ccRegistry_Key smtp = section("SMTP");
    ASSERT_TRUE(smtp.WriteValue(ccRegistry_Value("Server", "mail.corp.example")));
    // Reads the raw record straight from the store rather than through the key.
    const auto stored = store.GetValue(smtp.Path(), "Server");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->data.size(), std::string("mail.corp.example").size());
    auto value = smtp.QueryValue("server");  // names compare without regard to case
    ASSERT_TRUE(value);
    EXPECT_EQ(value->size, 17u);
    EXPECT_EQ(value->Text(), "mail.corp.example");
    EXPECT_EQ(smtp.ReadString("SERVER", ""), "mail.corp.example");
    // the bytes-with-type form counts the zero byte it appends
    const ccRegistry_Value withZero("X", "ab", 2, REG_SZ_TYPE);
    EXPECT_EQ(withZero.size, 3u);
    EXPECT_EQ(withZero.Text(), "ab");
    EXPECT_FALSE(ccRegistry_Value("N", 5u).Text());
}

// A failed OpenSubKey leaves the key where it was. A successful one reports the path in its stored
// case, whatever case was asked for. ReopenFrom gives a second key at the same place that then
// moves on its own.
TEST_F(StoreFixture, KeysOpenCaseInsensitivelyAndListTheirChildren) {
    section("POP3\\1");
    section("POP3\\2");
    ccRegistry_Key key(store, ccRegistry_Key::Root::LocalMachine);
    EXPECT_FALSE(key.OpenSubKey("SOFTWARE\\Korvex\\Missing"));
    EXPECT_EQ(key.Path(), "HKEY_LOCAL_MACHINE") << "a failed open keeps the key where it was";
    ASSERT_TRUE(key.OpenSubKey("software\\korvex\\pop3"));
    EXPECT_EQ(key.Path(), "HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvex\\POP3");
    EXPECT_EQ(key.EnumSubKeys(), (std::vector<std::string>{"1", "2"}));
    ccRegistry_Key walker(store);
    ASSERT_TRUE(walker.ReopenFrom(key));
    ASSERT_TRUE(walker.OpenSubKey("1"));
    EXPECT_EQ(key.Path(), "HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvex\\POP3") << "walkers move independently";
    EXPECT_TRUE(key.DeleteSubKey("1"));
    EXPECT_EQ(key.EnumSubKeys(), std::vector<std::string>{"2"});
}

// KORVEX_REGISTRY chooses the default store's file only if it is set before the store's first use;
// otherwise the test is skipped. A read creates no key, and WriteSettingSwitch stores 7 as 1.
TEST_F(StoreFixture, FreeAccessorsUseTheDefaultStoreAndCreateOnlyOnWrite) {
    // the free accessors open the process-wide store: point it at a temp file
    // before its first use in this test binary
    setenv("KORVEX_REGISTRY", (folder / "default.db").c_str(), 1);
    if (RegistryStore::Default().FilePath() != (folder / "default.db").string())
        GTEST_SKIP() << "the process-wide store was opened earlier in this binary";
    EXPECT_EQ(ReadSettingNumber("Korvex", "SMTP", "Port", 25), 25u);
    EXPECT_FALSE(RegistryStore::Default().KeyExists("HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvex")) << "a read creates nothing";
    WriteSettingString("Korvex", "SMTP", "Server", "mx");
    WriteSettingSwitch("Korvex", "SMTP", "Flag", 7);
    EXPECT_EQ(ReadSettingString("Korvex", "SMTP", "Server", ""), "mx");
    EXPECT_EQ(ReadSettingNumber("Korvex", "SMTP", "Flag", 0), 1u);
    EXPECT_TRUE(ReadSettingSwitch("Korvex", "SMTP", "Flag", false));
}

// Two processes that each write many values at the same time: every write lands.
TEST_F(StoreFixture, ConcurrentWritersInTwoProcessesLoseNothing) {
    // Parent and child each open their own RegistryStore on the same file. Each writes 200
    // distinct values and makes 200 increments of a shared counter inside Transaction. Afterwards
    // the key holds 401 values, and Counter reads 400 only if no increment was lost.
    constexpr int kWrites = 200;
    const auto writer = [&](const char* prefix) {
        RegistryStore own(dbPath);
        ccRegistry_Key key(own, ccRegistry_Key::Root::LocalMachine);
        key.CreateSubKey("SOFTWARE\\Korvex\\Race");
        for (int i = 0; i < kWrites; ++i) {
            key.WriteValue(ccRegistry_Value(prefix + std::to_string(i), static_cast<uint32_t>(i)));
            // read-modify-write of one shared counter inside a transaction
            own.Transaction([&] {
                const uint32_t n = key.ReadDWORD("Counter", 0);
                key.WriteValue(ccRegistry_Value("Counter", n + 1));
            });
        }
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit so it never returns into the test framework; exit status 1
    // tells the parent an exception was thrown.
    if (child == 0) {
        try {
            writer("child");
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    writer("parent");
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ccRegistry_Key key(store, ccRegistry_Key::Root::LocalMachine);
    ASSERT_TRUE(key.OpenSubKey("SOFTWARE\\Korvex\\Race"));
    EXPECT_EQ(key.EnumValues().size(), 2u * kWrites + 1);
    EXPECT_EQ(key.ReadDWORD("Counter", 0), 2u * kWrites);
}

// Covers quotes and backslashes in text, an empty text, binary data, an unusual type 7, non-ASCII
// text and line breaks. Port 25 is exported as dword:00000019. Importing into an empty store and
// exporting again must give the same text, and each SMTP value must keep its type and bytes.
TEST_F(StoreFixture, ExportThenImportIntoAnEmptyStoreReproducesEveryValue) {
    ccRegistry_Key smtp = section("SMTP");
    smtp.WriteValue(ccRegistry_Value("Server", "mail.\"corp\"\\example"));
    smtp.WriteValue(ccRegistry_Value("Port", 25u));
    smtp.WriteValue(ccRegistry_Value("Empty", ""));
    const uint8_t blob[] = {0, 1, 0xfe, 0xff};
    smtp.WriteValue(ccRegistry_Value("Blob", blob, sizeof blob));
    smtp.WriteValue(ccRegistry_Value("Odd", blob, sizeof blob, 7));
    section("POP3\\1").WriteValue(ccRegistry_Value("Username", "änne"));
    // a line break would end the value line of the quoted form
    smtp.WriteValue(ccRegistry_Value("Lines", "first\r\nsecond\nthird\r"));
    const std::string text = ExportRegistryText(store, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvex");
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0u);
    EXPECT_NE(text.find("\"Port\"=dword:00000019"), std::string::npos) << text;

    RegistryStore other((folder / "other.db").string());
    ImportRegistryText(other, text);
    EXPECT_EQ(ExportRegistryText(other, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvex"), text);
    for (const char* name : {"Server", "Port", "Empty", "Blob", "Odd", "Lines"}) {
        const auto a = store.GetValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvex\\SMTP", name);
        const auto b = other.GetValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvex\\SMTP", name);
        ASSERT_TRUE(a && b) << name;
        EXPECT_EQ(a->type, b->type) << name;
        EXPECT_EQ(a->data, b->data) << name;
    }
}

struct BadImport {
    const char* name;
    const char* text;
    // Expected start of the error message.
    const char* wantedLine;
    // Lets gtest print the case by its name.
    friend std::ostream& operator<<(std::ostream& out, const BadImport& c) { return out << c.name; }
};

class RegistryImportErrors : public ::testing::TestWithParam<BadImport> {};

// Seeds one value and snapshots the export of all of HKEY_LOCAL_MACHINE. The bad import must throw
// a ccException whose message starts with the line number, and the export must stay identical, so
// good lines before the bad one are not applied either.
TEST_P(RegistryImportErrors, NameTheLineAndChangeNothing) {
    test::TempFolder folder;
    RegistryStore store((folder / "r.db").string());
    ImportRegistryText(store,
                       "Windows Registry Editor Version 5.00\n\n"
                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvex\\SMTP]\n\"Server\"=\"old\"\n");
    const std::string before = ExportRegistryText(store, "HKEY_LOCAL_MACHINE");
    try {
        ImportRegistryText(store, GetParam().text);
        FAIL() << "accepted a malformed file";
    } catch (const ccException& e) {
        EXPECT_EQ(std::string(e.what()).rfind(GetParam().wantedLine, 0), 0u) << e.what();
    }
    EXPECT_EQ(ExportRegistryText(store, "HKEY_LOCAL_MACHINE"), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryImportErrors,
    ::testing::Values(
        BadImport{"missing_header", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvex]\n", "line 1:"},
        BadImport{"bad_dword_after_good_lines",
                  "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvex\\SMTP]\n"
                  "\"Server\"=\"new\"\n\"Port\"=dword:xyz\n",
                  "line 5:"},
        BadImport{"unterminated_text",
                  "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvex\\SMTP]\n"
                  "\"Server\"=\"new\n",
                  "line 3:"},
        BadImport{"value_before_key", "Windows Registry Editor Version 5.00\n\"Server\"=\"new\"\n", "line 2:"},
        BadImport{"key_outside_the_root",
                  "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software]\n", "line 2:"},
        BadImport{"bad_hex", "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\X]\n\"B\"=hex:01,zz\n",
                  "line 3:"},
        BadImport{"key_deeper_than_32_levels",
                  "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\1\\2\\3\\4\\5\\6\\7\\8\\9\\10\\11\\12"
                  "\\13\\14\\15\\16\\17\\18\\19\\20\\21\\22\\23\\24\\25\\26\\27\\28\\29\\30\\31\\32]\n",
                  "line 2: key deeper"}),
    [](const auto& info) { return std::string(info.param.name); });

// Appends "01," until the text is longer than kMaxRegistryText. The import must throw without
// applying anything, so key X never appears.
TEST(RegistryImport, RefusesATextLongerThanTheLimitUnread) {
    test::TempFolder folder;
    RegistryStore store((folder / "r.db").string());
    std::string text = "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\X]\n\"B\"=hex:";
    while (text.size() <= kMaxRegistryText) text += "01,";
    EXPECT_THROW(ImportRegistryText(store, text), ccException);
    EXPECT_FALSE(store.CanonicalPath("HKEY_LOCAL_MACHINE\\X"));
}

// The first import has a byte-order mark, CRLF line ends, and a hex value continued with a
// trailing backslash onto the next line, which is joined into the bytes 1, 2, 3. The second import
// removes key B and its sub key C with "[-...]" and removes value Drop with "=-", while Keep
// stays.
TEST(RegistryImport, DeletesKeysAndValuesAndJoinsContinuedHexLines) {
    test::TempFolder folder;
    RegistryStore store((folder / "r.db").string());
    ImportRegistryText(store,
                       "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n"
                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvex\\A]\r\n\"Keep\"=\"1\"\r\n\"Drop\"=\"2\"\r\n"
                       "\"Blob\"=hex:01,02,\\\r\n  03\r\n"
                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvex\\B\\C]\r\n");
    ImportRegistryText(store,
                       "Windows Registry Editor Version 5.00\n"
                       "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvex\\B]\n"
                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvex\\A]\n\"Drop\"=-\n");
    EXPECT_TRUE(store.GetValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvex\\A", "Keep"));
    EXPECT_FALSE(store.GetValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvex\\A", "Drop"));
    EXPECT_EQ(store.GetValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvex\\A", "Blob")->data,
              (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(store.KeyExists("HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvex\\B\\C"));
}

}  // namespace
}  // namespace korvex
