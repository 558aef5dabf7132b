// The file that keeps the service's console lines: bounded, owner-only.

#include <Poco/AutoPtr.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/Message.h"
#include "base/fixtures/TestSupport.h"
#include "server/ConsoleLog.h"

using zavtest::TempDir;

TEST(ConsoleLog, RotatesBySizeAndKeepsABoundedNumberOfFiles) {
    TempDir dir;
    // As the service runs (it sets this mask at start).
    struct Mask {
        mode_t previous = ::umask(077);
        ~Mask() { ::umask(previous); }
    } mask;
    const std::string path = dir / ConsoleLog::FILE_NAME;
    Poco::Logger& logger = Poco::Logger::create("ConsoleLogTest", ConsoleLog::fileChannel(path),
                                                Poco::Message::PRIO_INFORMATION);
    Message::setLog(&logger);
    Message::setConsole(false);
    // Three times what the kept files hold, in lines of about 200 bytes.
    const std::string filler(180, 'x');
    const int lines = 3 * (ConsoleLog::KEPT + 1) * ConsoleLog::ROTATE_BYTES / 200;
    for (int i = 0; i < lines; ++i) Message::info("line %d %s", i, filler.c_str());
    Message::info("the last line");
    Message::setLog(nullptr);
    Message::setConsole(true);
    logger.getChannel()->close();

    long long total = 0;
    int files = 0;
    for (Poco::DirectoryIterator it(dir.path()), end; it != end; ++it) {
        SCOPED_TRACE(it->path());
        ++files;
        total += static_cast<long long>(it->getSize());
        // One line past the bound at most: the size is looked at before each line.
        EXPECT_LE(it->getSize(), static_cast<Poco::File::FileSize>(ConsoleLog::ROTATE_BYTES + 300));
        struct stat info {};
        ASSERT_EQ(::stat(it->path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 077, 0u) << "readable by others";
    }
    EXPECT_EQ(files, ConsoleLog::KEPT + 1);
    EXPECT_LE(total, static_cast<long long>(ConsoleLog::KEPT + 1) * (ConsoleLog::ROTATE_BYTES + 300));
    EXPECT_TRUE(Poco::File(path + ".0").exists());
    EXPECT_FALSE(Poco::File(path + "." + std::to_string(ConsoleLog::KEPT)).exists());
    // The newest lines are in the file, each with its time and process.
    const std::string newest = zavtest::output("tail -n 1 " + zavtest::shellQuote(path));
    EXPECT_NE(newest.find("] the last line"), std::string::npos) << newest;
    EXPECT_EQ(newest.substr(4, 1) + newest.substr(7, 1) + newest.substr(13, 1), "--:") << newest;
}
