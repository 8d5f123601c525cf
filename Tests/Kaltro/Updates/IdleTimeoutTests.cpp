#include "Kaltro/Model/OstrelCopy.hpp"
#include "Kaltro/Updates/OstrelHTTP.hpp"
#include "Tests/Kaltro/Updates/UpdateTestSupport.hpp"

namespace ostrel {
namespace {

using IdleTimeout = testing::ServerFixture;

// A server that sends a few bytes and then nothing: the request's idle time-out ends the transfer.
TEST_F(IdleTimeout, StallingServerTimesOutAfterTheRequestInterval) {
    URLSession session(certificates().caFile);
    const auto start = std::chrono::steady_clock::now();
    std::int64_t code = 0;
    try {
        OstrelHTTP::download({server->url("/stall"), 30}, std::make_shared<Cancellation>(), &session);
    } catch (const DomainError& error) {
        code = error.code();
    }
    const auto waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(code, DomainError::timedOut);
    EXPECT_GE(waited, 29.0);
    EXPECT_LT(waited, 120.0);
    EXPECT_TRUE(testing::downloadLeftovers().empty());
}

} // namespace
} // namespace ostrel
