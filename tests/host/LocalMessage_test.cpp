// A message's payload text is made once and shared: every receiver's reply
// carries the same text, however many threads ask for it at once.
#include "LocalMessage.h"
#include "Serializer.h"
#include "TextPayload.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <thread>
#include <vector>

namespace {

TEST(LocalMessageTest, PayloadTextIsMadeOnceForAllReaders) {
    LocalMessage message{CommonMessageProperties()};
    message.setPayload(boost::make_shared<TextPayload>("a < b & c"));
    const std::string expected = Serializer::getInstance()->serialize(message.getPayload());

    constexpr size_t kReaders = 8;
    std::vector<boost::shared_ptr<const std::string>> seen(kReaders);
    std::vector<std::thread> readers;
    for (size_t i = 0; i < kReaders; ++i) {
        readers.emplace_back([&message, &seen, i] { seen[i] = message.payloadText(); });
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    for (const boost::shared_ptr<const std::string>& text : seen) {
        ASSERT_TRUE(text);
        EXPECT_EQ(text.get(), seen[0].get());
    }
    EXPECT_EQ(*seen[0], expected);
}

TEST(LocalMessageTest, NoPayloadHasAnEmptyText) {
    const LocalMessage message{CommonMessageProperties()};
    ASSERT_TRUE(message.payloadText());
    EXPECT_TRUE(message.payloadText()->empty());
}

} // namespace
