// The media buffer's six operations over caller memory.
#include "engine/media/media_buffer.h"

#include <gtest/gtest.h>

namespace {

// The length limit is inclusive: 64 is taken on a 64-byte buffer, 65 is refused and 64 stays in
// force. Null handling differs by getter: get_buffer_and_length accepts null for both outputs,
// get_max_length answers QV_E_POINTER.
TEST(QvMediaBuffer, set_length_accepts_the_maximum_and_refuses_one_more) {
    u8 memory[64];
    QvMediaBuffer b;
    qv_media_buffer_init(&b, memory, sizeof memory);
    EXPECT_EQ(b.ops->set_length(&b, 64), QV_S_OK);
    EXPECT_EQ(b.ops->set_length(&b, 65), QV_E_INVALIDARG);
    u8* p = nullptr;
    u32 length = 0;
    EXPECT_EQ(b.ops->get_buffer_and_length(&b, &p, &length), QV_S_OK);
    EXPECT_EQ(p, memory);
    EXPECT_EQ(length, 64u) << "a refused length changes nothing";
    EXPECT_EQ(b.ops->get_buffer_and_length(&b, nullptr, nullptr), QV_S_OK);
    u32 max = 0;
    EXPECT_EQ(b.ops->get_max_length(&b, &max), QV_S_OK);
    EXPECT_EQ(max, 64u);
    EXPECT_EQ(b.ops->get_max_length(&b, nullptr), QV_E_POINTER);
}

TEST(QvMediaBuffer, query_interface_answers_its_two_interfaces_with_a_reference) {
    u8 memory[4];
    QvMediaBuffer b;
    qv_media_buffer_init(&b, memory, sizeof memory);
    // Starts non-null, so the null seen after the refused query must have been written by the
    // call.
    void* out = &b;
    const QvInterfaceId other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(b.ops->query_interface(&b, &other, &out), QV_E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(b.ops->query_interface(&b, &QV_IID_MEDIA_BUFFER, nullptr), QV_E_POINTER);
    EXPECT_EQ(b.ops->query_interface(&b, &QV_IID_UNKNOWN, &out), QV_S_OK);
    EXPECT_EQ(out, &b);
    EXPECT_EQ(b.ops->query_interface(&b, &QV_IID_MEDIA_BUFFER, &out), QV_S_OK);
    // One reference from init plus one for each of the two successful queries; the two refused
    // queries added none.
    EXPECT_EQ(b.refs, 3u);
    EXPECT_EQ(b.ops->add_ref(&b), 4u);
    EXPECT_EQ(b.ops->release(&b), 3u);
    EXPECT_EQ(b.ops->release(&b), 2u);
}

TEST(AtomicAddFetch, returns_the_new_value) {
    u32 word = 5;
    EXPECT_EQ(atomic_add_fetch(&word, 3), 8u);
    // (u32)-8 is 4294967288, and 8 plus that wraps to 0 modulo 2^32, so adding a negated value
    // subtracts.
    EXPECT_EQ(atomic_add_fetch(&word, (u32)-8), 0u);
}

}  // namespace
