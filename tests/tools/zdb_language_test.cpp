// SPDX-License-Identifier: Apache-2.0
// Copyright The staff-register authors

// zdb's messages in the user's language: every line Chinese under a zh_CN locale (in the
// locale's code set, GBK included) and English otherwise, the engine's reasons too; and every
// help text of the command table has its Chinese text in the catalog.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "child_output.h"
#include "tools/zdb_commands.h"
#include "tools/zdb_session.h"

namespace fs = std::filesystem;
using zdbtest::Result;

namespace {

// The Chinese locales, made once for the whole test in a private folder (the system need not
// have them); "" when localedef cannot make them.
const std::string& localeFolder() {
    static const std::string folder = [] {
        std::string dir = fs::temp_directory_path() / ("zdb_locales_" + std::to_string(getpid()));
        fs::create_directories(dir);
        for (const char* charmap : {"UTF-8", "GBK"}) {
            const std::string target = dir + "/zh_CN." + charmap;
            const std::string command = "localedef -i zh_CN -f " + std::string(charmap) + " '" +
                                        target + "' >/dev/null 2>&1";
            if (std::system(command.c_str()) != 0 && !fs::exists(target + "/LC_CTYPE"))
                return std::string();
        }
        return dir;
    }();
    return folder;
}

std::string fromGbk(const std::string& gbk) {
    char in[] = "/tmp/zdb_language_XXXXXX";
    int fd = mkstemp(in);
    if (fd < 0) return {};
    (void)!write(fd, gbk.data(), gbk.size());
    close(fd);
    Result r = zdbtest::run({"iconv", "-f", "GBK", "-t", "UTF-8", in});
    fs::remove(in);
    return r.code == 0 ? r.out : "(not GBK) " + gbk;
}

class ZdbLanguage : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/zdb_language_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        ASSERT_EQ(zdb("C.UTF-8", "create 'j.zdb' 'a:int'").code, 0);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // zdb with the words given (as a shell would split them) under LANG=locale.
    Result zdb(const std::string& locale, const std::string& words) {
        const std::string env = "env -u LANGUAGE -u LC_ALL -u LC_MESSAGES LOCPATH='" +
                                localeFolder() + "' LANG=" + locale + " ";
        zdbtest::Launch how;
        how.dir = dir_;
        return zdbtest::run({"/bin/sh", "-c", env + "'" + zdbtest::zdbPath() + "' " + words}, how);
    }

    std::string dir_;
};

TEST_F(ZdbLanguage, EveryLineInTheLocalesLanguage) {
    if (localeFolder().empty()) GTEST_SKIP() << "localedef cannot make zh_CN (package locales)";
    // A second process holds the file for the lock conflict.
    struct Case {
        std::string words;
        int code;
        std::string english, chinese;  // what stderr holds
    } cases[] = {
        {"dump nosuch.zdb", 1, "zdb: nosuch.zdb: the file was not found (-3)",
         "zdb: nosuch.zdb: 指定文件未找到 (-3)"},
        {"frob", 2, "zdb: unknown command frob", "zdb: 未知的命令 frob"},
        {"dump j.zdb --count x", 2, "--count takes a number", "--count 需要一个数"},
        {"create nodir/x.zdb a:int", 1, "cannot create nodir/x.zdb: No such file or directory",
         "无法建立 nodir/x.zdb：没有那个文件或目录"},
        {"append j.zdb 1 2", 2, "the file has 1 fields, 2 texts were given",
         "文件有 1 个字段，却给出了 2 个文本"},
        {"dump j.zdb --jsn", 2, "unknown option --jsn (did you mean --json?)",
         "未知的选项 --jsn（您是想输入 --json 吗？）"},
    };
    for (const Case& c : cases) {
        Result en = zdb("C.UTF-8", c.words);
        EXPECT_EQ(en.code, c.code) << c.words;
        EXPECT_NE(en.err.find(c.english), std::string::npos) << c.words << ": " << en.err;
        Result zh = zdb("zh_CN.UTF-8", c.words);
        EXPECT_EQ(zh.code, c.code) << c.words;
        EXPECT_NE(zh.err.find(c.chinese), std::string::npos) << c.words << ": " << zh.err;
        Result gbk = zdb("zh_CN.GBK", c.words);
        EXPECT_EQ(gbk.code, c.code) << c.words;
        EXPECT_NE(fromGbk(gbk.err).find(c.chinese), std::string::npos)
            << c.words << ": " << gbk.err;
        // No English word in a Chinese line but the ones the user typed or the code's names.
        EXPECT_EQ(zh.err.find(" the "), std::string::npos) << zh.err;
        EXPECT_EQ(en.err.find("\xE6\x8C\x87"), std::string::npos) << en.err;  // 指
    }
    // The help follows the language too, and Chinese lines stay inside 80 columns.
    Result help = zdb("zh_CN.UTF-8", "--help");
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("用法："), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("通用选项："), std::string::npos) << help.out;
    for (size_t at = 0, end; at < help.out.size(); at = end + 1) {
        end = help.out.find('\n', at);
        size_t columns = 0;
        const std::string line = help.out.substr(at, end - at);
        for (size_t i = 0; i < line.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(line[i]);
            if ((c & 0xC0) == 0x80) continue;
            columns += c >= 0xE3 ? 2 : 1;  // the CJK blocks start at U+3000
        }
        EXPECT_LT(columns, 80u) << line;
    }
    // LANGUAGE picks the language as gettext does, over LANG.
    Result chosen =
        zdb("zh_CN.UTF-8", "frob; LANGUAGE=en LANG=zh_CN.UTF-8 '" + zdbtest::zdbPath() + "' frob");
    EXPECT_NE(chosen.err.find("未知的命令 frob"), std::string::npos) << chosen.err;
    EXPECT_NE(chosen.err.find("unknown command frob"), std::string::npos) << chosen.err;
}

// Every text of the help (the command table's summaries, details and options, the common
// options) has a Chinese text in the catalog: a help screen never mixes the two languages.
// The message ids of the catalog that have a Chinese text, as the code spells them (unescaped).
std::set<std::string> translatedIds() {
    std::ifstream po(std::string(ZR_SOURCE_DIR) + "/tools/po/zh_CN.po");
    std::set<std::string> translated;
    std::string line, id;
    const std::regex quoted("^(msgid|msgstr) \"(.*)\"$");
    while (std::getline(po, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, quoted)) continue;
        if (m[1] == "msgid")
            id = m[2];
        else if (!m[2].str().empty())
            translated.insert(id);
    }
    auto unescaped = [](std::string text) {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i)
            out += text[i] == '\\' && i + 1 < text.size() ? text[++i] : text[i];
        return out;
    };
    std::set<std::string> ids;
    for (const std::string& t : translated)
        ids.insert(unescaped(t));
    return ids;
}

TEST(ZdbCatalog, EveryHelpTextIsTranslated) {
    const std::set<std::string> ids = translatedIds();
    ASSERT_FALSE(ids.empty()) << "tools/po/zh_CN.po";
    auto expectTranslated = [&](const char* text, const char* where) {
        if (text && *text) {
            EXPECT_TRUE(ids.count(text)) << where << ": " << text;
        }
    };
    for (const tools::Command& row : tools::commandTable()) {
        if (row.hidden) continue;
        expectTranslated(row.syntax.summary, row.syntax.name);
        expectTranslated(row.syntax.details, row.syntax.name);
        expectTranslated(row.overview, row.syntax.name);
        for (const tools::Option& o : tools::commandOptions(row.syntax))
            expectTranslated(o.help, o.name);
    }
}

// Every message the code marks for translation (tr() and sentence()) has its Chinese text, so a
// new message cannot slip into the Chinese output in English unnoticed.
TEST(ZdbCatalog, EveryMarkedMessageIsTranslated) {
    if (std::system("command -v xgettext >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no xgettext (package gettext)";
    const std::set<std::string> ids = translatedIds();
    char pot[] = "/tmp/zdb_messages_XXXXXX";
    const int fd = mkstemp(pot);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string tools = std::string(ZR_SOURCE_DIR) + "/tools";
    const std::string command = "xgettext --from-code=UTF-8 -k -ktr -ksentence --omit-header -o '" +
                                std::string(pot) + "' '" + tools + "'/*.cpp '" + tools +
                                "'/*.h 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(pot);
    std::string line, id;
    bool inId = false;
    int checked = 0;
    auto finish = [&] {
        if (!id.empty()) {
            ++checked;
            std::string plain;
            for (size_t i = 0; i < id.size(); ++i)
                plain += id[i] == '\\' && i + 1 < id.size() ? id[++i] : id[i];
            EXPECT_TRUE(ids.count(plain)) << plain;
        }
        id.clear();
    };
    while (std::getline(in, line)) {
        if (line.rfind("msgid \"", 0) == 0) {
            finish();
            id = line.substr(7, line.size() - 8);
            inId = true;
        } else if (inId && line.size() >= 2 && line.front() == '"') {
            id += line.substr(1, line.size() - 2);
        } else {
            inId = false;
        }
    }
    finish();
    fs::remove(pot);
    EXPECT_GT(checked, 100);
}

}  // namespace
