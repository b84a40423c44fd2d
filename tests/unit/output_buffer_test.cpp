#include "pages/output_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "pages/html_escape.hpp"
#include "platform/output.hpp"

namespace {

class GatheringSink : public OutputSink {
public:
    bool Write(std::string_view bytes) override {
        gathered += bytes;
        return true;
    }
    void Abandon() override {}
    void LogLine(std::string_view) override {}
    std::string gathered;
};

char* Put(char* to, std::string_view bytes) {
    std::memcpy(to, bytes.data(), bytes.size());
    return to + bytes.size();
}

// A row written in place that does not fit what is left of the block goes
// after what was appended before it, never over it or ahead of it.
TEST(OutputBuffer, RoomPastTheBlockKeepsTheOrder) {
    GatheringSink sink;
    SetOutputSink(&sink);
    {
        OutputBuffer out(16);
        out.Append("0123456789");
        char* room = out.Room(10);
        ASSERT_NE(room, nullptr);
        EXPECT_EQ(sink.gathered, "0123456789");  // written out to make the room
        out.Commit(Put(room, "abcdefghij"));
        EXPECT_EQ(out.Room(17), nullptr);  // more than a block: the caller appends instead
        out.Append("XYZ");
        room = out.Room(3);  // fits after what is there
        ASSERT_NE(room, nullptr);
        out.Commit(Put(room, "!!"));  // less than asked for
        out.Append('.');
    }
    SetOutputSink(nullptr);
    EXPECT_EQ(sink.gathered, "0123456789abcdefghijXYZ!!.");
}

// The escaper that writes into reserved room and the one that appends agree
// on every byte value, in runs and alone, and stay within the room.
TEST(HtmlEscape, WrittenInPlaceAsAppended) {
    std::string all;
    for (int value = 0; value < 256; ++value) all += static_cast<char>(value);
    for (const std::string& text : {all, std::string("a&b<c>\"d'e"), std::string("&&&&"), std::string()}) {
        std::string appended;
        AppendHtmlEscaped(appended, text);
        std::string written(kHtmlEntityMost * text.size(), '\0');
        written.resize(static_cast<std::size_t>(WriteHtmlEscaped(written.data(), text) - written.data()));
        EXPECT_EQ(written, appended);
    }
    std::string appended;
    AppendHtmlEscaped(appended, "\"\"");
    EXPECT_EQ(appended, "&quot;&quot;");
}

}  // namespace
