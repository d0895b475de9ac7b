/*
 * Checks which strings count as a `UUId` text form, and that default-constructed values differ
 * from one another while copies equal their source.
 */
#include "UUId.h"

#include <gtest/gtest.h>
#include <string>

TEST(UUIdTest, CheckValidAcceptsTheTextFormInEitherCaseAndNothingElse) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"123e4567-e89b-42d3-a456-426614174000", true},
        {"123E4567-E89B-42D3-A456-426614174000", true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"ffffffff-ffff-ffff-ffff-ffffffffffff", true},
        {"", false},
        {"123e4567e89b42d3a456426614174000", false},       // no dashes
        {"{123e4567-e89b-42d3-a456-426614174000}", false}, // braces
        {"123e4567-e89b-42d3-a456-42661417400", false},    // one digit short
        {"123e4567-e89b-42d3-a456-4266141740000", false},  // one digit long
        {"123e4567-e89b-42d3-a456-42661417400g", false},   // not hex
        {"123e4567-e89b-42d3-a456_426614174000", false},   // wrong separator
        {"123e456-7e89b-42d3-a456-426614174000", false},   // dash misplaced
        {" 123e4567-e89b-42d3-a456-42661417400", false},   // space
        {"123e4567-e89b-42d3-a456-426614174000\n", false}, // trailing newline
        {"urn:uuid:123e4567-e89b-42d3-a456-4266", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(UUId::checkValid(c.text), c.valid);
    }
    // The explicit length keeps the NUL in the string: 35 characters of text plus the NUL make 36,
    // the length of a valid text, so a length check alone would not turn it away.
    EXPECT_FALSE(UUId::checkValid(std::string("123e4567-e89b-42d3-a456-42661417400\0", 36)));
}

TEST(UUIdTest, NilTextAndCopies) {
    EXPECT_EQ(UUId::nil().getValue(), "00000000-0000-0000-0000-000000000000");
    UUId a;
    UUId b(a);
    EXPECT_EQ(a, b);
    UUId c;
    // Two default-constructed objects must differ, otherwise the assignment below would have
    // nothing to prove.
    EXPECT_NE(a, c);
    c = a;
    EXPECT_EQ(c.getValue(), a.getValue());
    // The constructor keeps the text it is given, even one that is not in the form `checkValid`
    // accepts.
    EXPECT_EQ(UUId("Some Text").getValue(), "Some Text");
}
