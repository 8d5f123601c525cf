/*
 * Checks the rolling history that turns telemetry snapshots into points of hottest CPU, hottest
 * GPU and fastest fan. A shared fixture builds a snapshot at a given second; the tests append such
 * snapshots and look at which points remain under the age limit, the size limit and a clock that
 * moves back. The last test takes a point through JSON and back.
 */
#include <gtest/gtest.h>

#include "FanCore/TelemetryHistory.hpp"
#include "TestSupport.hpp"

namespace ostrel {
namespace {

using testing::at;
using testing::reading;

// Tp05 is hotter than Tp01 but cached, and Fan 3 has no speed, so a point made from this must give
// 50 for the CPU and 1800 for the fan.
TelemetrySnapshot sample(double when) {
    TelemetrySnapshot s;
    s.sampledAt = at(when);
    s.sensors = {reading("Tp01", SensorGroup::cpu, 50.0), reading("Tp05", SensorGroup::cpu, 70.0, ReadingQuality::cached),
                 reading("Tg05", SensorGroup::gpu, 45.0)};
    s.fans = {FanReading{0, "Fan 1", 1500, {}, {}, {}, {}}, FanReading{1, "Fan 2", 1800, {}, {}, {}, {}},
              FanReading{2, "Fan 3", std::nullopt, {}, {}, {}, {}}};
    return s;
}

TEST(TelemetryHistoryTest, PointTakesHottestValidValuesAndFastestFan) {
    TelemetryHistory h(600, 1200);
    h.append(sample(0));
    const auto& p = h.points().back();
    EXPECT_EQ(p.cpu, 50.0);
    EXPECT_EQ(p.gpu, 45.0);
    EXPECT_EQ(p.fan, 1800.0);

    TelemetrySnapshot empty;
    empty.sampledAt = at(1);
    empty.fans = {FanReading{0, "Fan 1", std::nullopt, {}, {}, {}, {}}};
    h.append(empty);
    EXPECT_EQ(h.points().back(), (HistoryPoint{at(1), std::nullopt, std::nullopt, std::nullopt}));
}

TEST(TelemetryHistoryTest, RetentionKeepsPointsAtTheCutoff) {
    TelemetryHistory h(600, 1200);
    for (double t : {0.0, 300.0, 600.0, 600.0}) h.append(sample(t));
    EXPECT_EQ(h.points().size(), 4u);
    // The cutoff is now 601 - 600 = 1, so the point at 0 goes; at 600 it was exactly 0 and that
    // point stayed.
    h.append(sample(601));
    EXPECT_EQ(h.points().size(), 4u);
    EXPECT_EQ(h.points().front().date, at(300));
}

TEST(TelemetryHistoryTest, SizeLimitDropsOldestFirst) {
    TelemetryHistory h(600, 1200);
    // 1201 points 0.25 s apart span 300 s, within the 600 s retention, so the size limit alone
    // drops the first.
    for (int i = 0; i < 1201; ++i) h.append(sample(i * 0.25));
    EXPECT_EQ(h.points().size(), 1200u);
    EXPECT_EQ(h.points().front().date, at(0.25));

    TelemetryHistory one(600, 0);
    EXPECT_EQ(one.maximumPoints(), 1);
    one.append(sample(0));
    one.append(sample(1));
    ASSERT_EQ(one.points().size(), 1u);
    EXPECT_EQ(one.points().front().date, at(1));
    one.clear();
    EXPECT_TRUE(one.points().empty());
}

TEST(TelemetryHistoryTest, ClockMovingBackAppendsAtTheEnd) {
    TelemetryHistory h(600, 1200);
    h.append(sample(0));
    h.append(sample(1000));
    // The point at 1000 had pushed out the one at 0 (cutoff 400). This earlier date removes
    // nothing and is not sorted in, so the dates may run backwards.
    h.append(sample(400)); // ten minutes earlier than the last point
    ASSERT_EQ(h.points().size(), 2u);
    EXPECT_EQ(h.points()[0].date, at(1000));
    EXPECT_EQ(h.points()[1].date, at(400));
}

TEST(TelemetryHistoryTest, PointJson) {
    const HistoryPoint dateOnly{at(0), {}, {}, {}};
    const auto j = dateOnly.toJson(DateForm::iso8601);
    EXPECT_EQ(j.size(), 1u);
    EXPECT_EQ(HistoryPoint::fromJson(j, DateForm::iso8601), dateOnly);
    const HistoryPoint full{at(0), 50.5, 40.0, 1200.0};
    EXPECT_EQ(HistoryPoint::fromJson(full.toJson()), full);
    EXPECT_THROW(HistoryPoint::fromJson(json::parse(R"({"cpu":50})")), json::JsonDecodeError);
    EXPECT_THROW(HistoryPoint::fromJson(json::parse(R"({"date":0,"fan":"fast"})")), json::JsonDecodeError);
    EXPECT_FALSE(HistoryPoint::fromJson(json::parse(R"({"date":0,"gpu":null})")).gpu);
}

} // namespace
} // namespace ostrel
