/*
 * Checks that UUID text is read in either case, written in upper case and refused in other shapes,
 * and that random UUIDs are marked as version 4.
 */
#include <gtest/gtest.h>

#include "Platform/Foundation/Uuid.hpp"

using namespace ostrel;

TEST(Uuid, ReadsEitherCaseAndWritesUpperCase) {
    auto lower = Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff");
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->uuidString(), "6F9619FF-8B86-D011-B42D-00C04FC964FF");
    EXPECT_EQ(lower, Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    EXPECT_EQ(lower->bytes()[0], 0x6F);
    EXPECT_EQ(lower->bytes()[15], 0xFF);
}

TEST(Uuid, RefusesOtherForms) {
    // The last three entries keep the right length of 36 with one wrong character each, so
    // checking the length alone would let them through.
    for (const char* text : {"", "6F9619FF8B86D011B42D00C04FC964FF", "6F9619FF-8B86-D011-B42D-00C04FC964F",
                             "6F9619FF-8B86-D011-B42D-00C04FC964FFF", "{6F9619FF-8B86-D011-B42D-00C04FC964F}",
                             "6F9619FF-8B86-D011-B42D+00C04FC964FF", "6G9619FF-8B86-D011-B42D-00C04FC964FF",
                             "6F9619FF-8B86-D011-B42D-00C04FC964F "}) {
        EXPECT_FALSE(Uuid::parse(text)) << text;
    }
}

TEST(Uuid, RandomIsAFreshVersion4Uuid) {
    const Uuid first = Uuid::random(), second = Uuid::random();
    EXPECT_NE(first, second);
    // The version is the high half of byte 6. The variant is the top two bits of byte 8, which
    // must be 10, so bytes 0x80 to 0xBF all mask to 0x80.
    EXPECT_EQ(first.bytes()[6] >> 4, 4);
    EXPECT_EQ(first.bytes()[8] & 0xC0, 0x80);
    EXPECT_EQ(Uuid::parse(first.uuidString()), first);
}
