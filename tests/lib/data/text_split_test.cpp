// The sentence splitter for streamed text: sentences, tags, long runs, waiting for more text,
// and output capacity.
#include "lib/data/text_split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every chunk the text gives from position 0, with the final flag as given.
std::vector<std::string> chunks(const std::string& text, i32 final, u32 min_length, u32 capacity = 256,
                                u32* end_position = nullptr) {
    std::vector<std::string> out;
    // Even with capacity 0 the buffer gets one byte, so buf.data() is a real pointer; the splitter
    // is still told 0.
    std::vector<char> buf(capacity ? capacity : 1);
    u32 pos = 0;
    // The limit stops a splitter that keeps reporting chunks without moving. A call that returns 0
    // but moved the position is tried again; the loop ends when a call gives neither a chunk nor
    // progress.
    for (int guard = 0; guard < 100; ++guard) {
        u32 before = pos;
        if (text_next_sentence(&pos, text.data(), (u32)text.size(), final, min_length, buf.data(), capacity))
            out.push_back(buf.data());
        else if (pos == before)
            break;
    }
    if (end_position) *end_position = pos;
    return out;
}

TEST(TextSplit, chunks_of_streamed_text) {
    // The comma sits at index 171 (150 + 1 + 20), so the chunk cut after it has 172 bytes. The 79
    // letters behind it hold no break and, with final 0, stay waiting.
    std::string run250 = std::string(150, 'a') + " " + std::string(20, 'b') + "," + std::string(79, 'c');
    auto han = [](int n) {  // n times U+8A9E, three bytes in UTF-8, without blanks
        std::string s;
        for (int i = 0; i < n; ++i) s += "\xE8\xAA\x9E";
        return s;
    };
    // In the last case han(80) is 240 bytes; the cut after 66 characters falls at byte 198, a
    // multiple of 3, so no character is split.
    struct Case {
        const char* what;
        std::string text;
        i32 final;
        u32 min;
        std::vector<std::string> want;
    } cases[] = {
        {"sentences", "Hello. How are you?", 0, 1, {"Hello.", "How are you?"}},
        {"too short waits", "Hi. Bye.", 0, 10, {}},
        {"too short, final", "Hi. Bye.", 1, 10, {"Hi. Bye."}},
        {"text before a tag", "Ok then [laughs] yes", 0, 3, {"Ok then"}},
        {"the tag starts the next chunk", "Ok then [laughs] yes", 1, 3, {"Ok then", "[laughs] yes"}},
        {"a tag opening the text, no minimum", "Ok then [laughs] yes", 1, 0, {"Ok then", "[laughs] yes"}},
        {"a bracket without a letter is text", "Look [1] here.", 0, 3, {"Look [1] here."}},
        {"unfinished sentence waits", "Hello. How are", 0, 1, {"Hello."}},
        {"long run cut at its last comma or blank", run250, 0, 1, {run250.substr(0, 172)}},
        {"only blanks", "   \n ", 1, 1, {}},
        {"long run without blanks cut between characters", han(80), 1, 1, {han(66), han(14)}},
    };
    for (const Case& c : cases) EXPECT_EQ(chunks(c.text, c.final, c.min), c.want) << c.what;
}

TEST(TextSplit, output_is_cut_to_capacity_and_position_passes_the_whole_chunk) {
    u32 end = 0;
    // Capacity 7 holds "A long" and its terminator. The next chunk starts after the whole
    // sentence, so the cut tail is lost, not returned later.
    EXPECT_EQ(chunks("A long sentence here. Next.", 0, 1, 7, &end), (std::vector<std::string>{"A long", "Next."}));
    EXPECT_EQ(end, 27u);
    char out[4] = "xyz";
    u32 pos = 0;
    EXPECT_EQ(text_next_sentence(&pos, "Hi.", 3, 1, 1, out, 0), 0);
    EXPECT_EQ(out[0], 'x');  // capacity 0 touches nothing
    pos = 100;               // beyond the text: clamped
    // No chunk is left, yet with room for a terminator the output becomes an empty string.
    EXPECT_EQ(text_next_sentence(&pos, "Hi.", 3, 1, 1, out, sizeof out), 0);
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(out[0], 0);
}

}  // namespace
