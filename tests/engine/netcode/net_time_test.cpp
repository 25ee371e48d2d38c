// Tick arithmetic across the wrap (0 is never a tick), the fixed-tick clock's due ticks, and a
// client's clocks: the lead table, rates by error, jumps and the rollback line, the interpolation
// delay's bounds and cap, and feedback steering inputs to the margin on a simulated link.
#include "engine/netcode/net_time.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/test_log_capture.h"

// Drives the tick helpers and net_time_update with hand-set numbers, so that expected values can
// be worked out on paper. The client tests begin with a zeroed NetTimeState: the first update that
// has a nonzero server tick starts the clocks, a test may then overwrite fields to place a clock
// at a known error, and a further update gives the figure to check. State is rebuilt for each
// table row, so rows do not affect one another. The last test closes the loop instead: two queues
// stand for the two directions of the link, and the server's averaged timing error returns to the
// client's update.
TEST(NetTime, tick_arithmetic_skips_zero_across_the_wrap) {
    // The calls run while the table is being filled; the loop below only compares. The cycle holds
    // 0xFFFFFFFF ticks, not 2^32, because 0 is skipped, so adding 0xFFFFFFFF returns to the same
    // tick.
    struct Case {
        const char* name;
        u32 got, want;
    } cases[] = {
        {"add_past_the_top_is_1", net_tick_add(0xFFFFFFFF, 1), 1},
        {"add_landing_on_0_is_1", net_tick_add(0xFFFFFFFE, 2), 1},
        {"add_two_past_the_top", net_tick_add(0xFFFFFFFE, 3), 2},
        {"add_0_keeps_the_tick", net_tick_add(7, 0), 7},
        {"add_a_whole_cycle_returns", net_tick_add(5, 0xFFFFFFFF), 5},
        {"sub_below_1_is_the_top", net_tick_sub(1, 1), 0xFFFFFFFF},
        {"sub_landing_on_0_skips_it", net_tick_sub(5, 5), 0xFFFFFFFF},
        {"sub_a_whole_cycle_returns", net_tick_sub(9, 0xFFFFFFFF), 9},
        {"offset_forward", net_tick_offset(0xFFFFFFFF, 2), 2},
        {"offset_back", net_tick_offset(2, -2), 0xFFFFFFFF},
        {"offset_most_negative", net_tick_offset(3, -2147483647 - 1), net_tick_sub(3, 0x80000000u)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
    // The top tick and 1 are neighbours, so the distance is 1 where plain unsigned subtraction
    // would give 2.
    EXPECT_EQ(net_tick_distance(1, 0xFFFFFFFF), 1);
    EXPECT_EQ(net_tick_distance(0xFFFFFFFF, 1), -1);
    EXPECT_EQ(net_tick_distance(10, 3), 7);
    EXPECT_EQ(net_tick_distance(3, 10), -7);
    EXPECT_FALSE(net_tick_newer(5, 5));
    EXPECT_TRUE(net_tick_newer(1, 0xFFFFFFFF));
    // Every addition round-trips through subtraction and the distance, across the wrap.
    for (u32 a : {1u, 2u, 1000u, 0x7FFFFFFFu, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
        // 0x7FFFFFFE stays below half the cycle, so the distance back is still positive and fits
        // an i32.
        for (u32 n : {0u, 1u, 15u, 16u, 100000u, 0x7FFFFFFEu}) {
            u32 b = net_tick_add(a, n);
            EXPECT_NE(b, 0u);
            EXPECT_EQ(net_tick_sub(b, n), a) << a << " + " << n;
            EXPECT_EQ(net_tick_distance(b, a), (i32)n) << a << " + " << n;
        }
    }
}

TEST(NetTime, clock_caps_a_stall_and_forgets_it) {
    // Both fields start nonzero so that the zeros below prove they were cleared. Of 10.2 ticks
    // elapsed 8 are run, and the other 2.2 are dropped rather than carried into the next call.
    NetTickClock c = {0.25, 0.1};
    EXPECT_EQ(net_time_ticks_due(&c, 10.2 * 1000, 1000, 8), 8u);
    EXPECT_EQ(c.remainder, 0.0);
    EXPECT_EQ(c.correction, 0.0);
}

TEST(NetTime, steady_whole_tick_calls_walk_the_correction_to_half_a_tick) {
    NetTickClock c = {};
    const u32 length = 6400;
    for (u32 i = 1; i <= 40; i++) {
        EXPECT_EQ(net_time_ticks_due(&c, length, length, 8), 1u) << "call " << i;
        // Each call that is exactly one tick long adds a 64th of a tick: 6400 / 64 = 100 per call,
        // reaching 3200, half a tick, at call 32 and staying there.
        f64 want = i < 32 ? i * length / 64.0 : length / 2.0;
        EXPECT_DOUBLE_EQ(c.correction, want) << "call " << i;
    }
}

TEST(NetTime, off_beat_calls_keep_the_correction_and_carry_the_remainder) {
    NetTickClock c = {};
    EXPECT_EQ(net_time_ticks_due(&c, 1.3 * 1000, 1000, 8), 1u);
    EXPECT_EQ(c.correction, 0.0) << "1.3 ticks is more than a quarter tick off a whole number";
    EXPECT_NEAR(c.remainder, 300.0, 1e-9);
    // The remainder grows from 300 to 600 and 900 while one tick runs per call; then 900 + 1300 =
    // 2200 gives two ticks and leaves 200.
    EXPECT_EQ(net_time_ticks_due(&c, 1.3 * 1000, 1000, 8), 1u);
    EXPECT_EQ(net_time_ticks_due(&c, 1.3 * 1000, 1000, 8), 1u);
    EXPECT_EQ(net_time_ticks_due(&c, 1.3 * 1000, 1000, 8), 2u) << "3.9 carried + 1.3: the fourth call runs 2";
    // No time has passed and the 200 left over is less than a tick, so nothing is due.
    EXPECT_EQ(net_time_ticks_due(&c, 0, 1000, 8), 0u);
}

// ---- A client's clocks ----

namespace {

// Fields not set here stay zero, so a frame has no jitter and no valid feedback unless the test
// adds them.
NetTimeInput frame(f32 dt, u32 server_tick, f32 rtt_ms = 0, u32 now_ms = 0) {
    NetTimeInput in = {};
    in.dt = dt;
    in.now_ms = now_ms;
    in.server_tick = server_tick;
    in.rtt_ms = rtt_ms;
    return in;
}

}  // namespace

// In every row the input tick is the server tick plus the round trip plus 2, however that sum is
// split between lead and delay: 1030 + 14 = 1044 is 1000 + 42 + 2, and 998 + 10 = 1008 is 1000 + 6
// + 2.
TEST(NetClock, the_lead_table_at_100_and_700_ms_and_the_start) {
    const NetTimeConfig base = net_time_config_default(0);
    struct Case {
        const char* what;
        u32 server_tick;
        f32 rtt_ms;
        u32 least_delay;
        u32 input_delay;
        u32 predicted;
    } cases[] = {
        {"100 ms: 6 ticks of round trip, lead 8", 1000, 100, 0, 0, 1008},
        {"700 ms: 42 ticks, lead 44 capped to 30, delay 14", 1000, 700, 0, 14, 1030},
        {"a least delay above the lead leads negatively", 1000, 100, 10, 10, 998},
        {"one tick of round trip across the wrap skips 0", 0xFFFFFFFE, 16.67f, 0, 0, 2},
    };
    for (const Case& c : cases) {
        NetTimeConfig config = base;
        config.input_delay_ticks = c.least_delay;
        NetTimeState st = {};
        // Server tick 0 means that none has been received, which is possible because 0 is never a
        // tick.
        NetTimeInput none = frame(0.016f, 0, c.rtt_ms);
        net_time_update(&st, &config, 60, 1, &none);
        EXPECT_EQ(st.started, 0u) << c.what << ": no server tick, no start";
        EXPECT_EQ(st.input_delay, c.input_delay) << c.what << ": only the delay changes";
        // The OR is zero only if all three ticks are zero, so one comparison covers them.
        EXPECT_EQ(st.predicted_tick | st.interp_tick | st.server_tick_est, 0u) << c.what;
        EXPECT_EQ(net_time_input_tick(&st), 0u);
        // A frame time of 0 keeps any advance out of the start values, so the table can give them
        // exactly.
        NetTimeInput first = frame(0, c.server_tick, c.rtt_ms);
        net_time_update(&st, &config, 60, 1, &first);
        EXPECT_EQ(st.started, 1u) << c.what;
        EXPECT_EQ(st.predicted_tick, c.predicted) << c.what;
        EXPECT_EQ(st.input_delay, c.input_delay) << c.what;
        EXPECT_EQ(net_time_input_tick(&st), net_tick_add(c.predicted, c.input_delay)) << c.what;
        EXPECT_EQ(st.interp_tick, net_tick_sub(c.server_tick, 2)) << c.what << ": two snapshot intervals behind";
    }
}

TEST(NetClock, jitter_widens_the_start_delay_in_ticks) {
    NetTimeConfig config = net_time_config_default(0);
    NetTimeState st = {};
    NetTimeInput in = frame(0, 500, 100);
    // 50 ms x 60 / 1000 = 3 ticks. The start delay is the usual 2 ticks plus twice that deviation,
    // which makes 8.
    in.jitter_ms = 50;  // 3 ticks at 60 per second
    net_time_update(&st, &config, 60, 1, &in);
    EXPECT_FLOAT_EQ(st.arrival_deviation, 3.0f);
    EXPECT_FLOAT_EQ(st.interp_delay, 2.0f + 6.0f);
    // With no arrivals measured yet, the arrival time starts at one snapshot interval, here one
    // tick of 16.67 ms.
    EXPECT_FLOAT_EQ(st.arrival_ms, 1000.0f / 60.0f);
}

TEST(NetClock, the_rate_of_the_predicted_clock_by_its_error) {
    // A clock started at 1000 without round trip has target 1002; half a tick of frame makes the
    // error e = (target - predicted) - 0.5 and the fraction reached rate x 0.5.
    struct Case {
        // The rate is 1 + e / 10, held within 0.9 and 1.1. One tick behind gives e = 1 - 0.5 =
        // 0.5, a rate of 1.05 and a fraction of 0.525.
        i32 behind;
        f32 fraction;
    } cases[] = {
        {8, 0.55f},   // e 7.5: 1.75 capped to 1.1
        {-3, 0.45f},  // e -3.5: 0.65 raised to 0.9
        {4, 0.55f},   // e 3.5: 1.35 capped to 1.1
        {1, 0.525f},  // e 0.5: 1.05
    };
    NetTimeConfig config = net_time_config_default(0);
    for (const Case& c : cases) {
        NetTimeState st = {};
        NetTimeInput start = frame(0, 1000);
        net_time_update(&st, &config, 60, 1, &start);
        ASSERT_EQ(st.predicted_tick, 1002u);
        // The clock is moved by hand after the start, so the error is known exactly; the next
        // update repeats server tick 1000 and leaves the target at 1002.
        st.predicted_tick = net_tick_offset(1002, -c.behind);
        NetTimeInput half = frame(0.5f / 60, 1000);
        net_time_update(&st, &config, 60, 1, &half);
        // Even at the highest rate half a tick of frame advances only 0.55, so the whole tick
        // cannot change.
        EXPECT_EQ(st.predicted_tick, net_tick_offset(1002, -c.behind)) << c.behind;
        EXPECT_NEAR(st.predicted_frac, c.fraction, 1e-5) << c.behind;
        // The slot records just the ticks gained or lost against an unadjusted clock: at rate 1.1
        // that is 0.1 x 0.5 = 0.05.
        EXPECT_NEAR(st.adjust[st.adjust_slot], (c.fraction / 0.5f - 1) * 0.5f, 1e-5) << c.behind;
    }
}

TEST(NetClock, beyond_10_ticks_the_predicted_clock_jumps_and_a_rollback_with_feedback_warns) {
    struct Case {
        // The rows keep clear of the limit: 9 ahead is e -9.5 and 11 behind is e 10.5, so the
        // frame's half tick never decides whether the clock jumps.
        i32 ahead;
        u32 feedback_valid;
        u32 warns;
    } cases[] = {
        {11, 1, 1},   // e -11.5 with feedback: back, WARN
        {11, 0, 0},   // without feedback: back, silently
        {-11, 1, 0},  // forward: no rollback
        {9, 1, 0},    // within 10: no jump
    };
    NetTimeConfig config = net_time_config_default(0);
    for (const Case& c : cases) {
        NetTimeState st = {};
        NetTimeInput start = frame(0, 1000);
        net_time_update(&st, &config, 60, 1, &start);
        st.predicted_tick = net_tick_offset(1002, c.ahead);
        // A marker in the adjustment history; a jump has to wipe it, since adjustments made before
        // the jump say nothing about the new position.
        st.adjust[5] = 3;
        NetTimeInput in = frame(0.5f / 60, 1000);
        in.feedback_valid = c.feedback_valid;
        // Feedback is in 1/256 ticks. 20 ticks late plus the margin of 2 makes the error of 22.
        in.feedback = 256 * 20;  // an error of 22 ticks: the feedback cannot steer, the estimate does
        // Capturing begins after the start update, so the line count covers this one update alone.
        TestLogCapture log;
        net_time_update(&st, &config, 60, 1, &in);
        u32 jumped = c.ahead > 10 || c.ahead < -10;
        // A jump lands on the target itself, with fraction 0: the half tick of this frame is not
        // added on top.
        EXPECT_EQ(st.predicted_tick, jumped ? 1002u : net_tick_offset(1002, c.ahead)) << c.ahead;
        if (jumped) {
            EXPECT_EQ(st.predicted_frac, 0.0f) << c.ahead;
        }
        if (jumped) {
            EXPECT_EQ(st.adjust[5], 0.0f) << c.ahead << ": the adjustments are forgotten";
        }
        // Must be an ASSERT, because the code below reads the first line and would index an empty
        // vector if none was logged.
        ASSERT_EQ(log.lines.size(), c.warns) << c.ahead;
        if (c.warns) {
            EXPECT_EQ(log.lines[0].level, OS_LOG_WARN);
            EXPECT_EQ(log.last(),
                      "netcode: the predicted tick rolled back -11.5 ticks (client or server stalled, or the network "
                      "changed)");
        }
    }
}

TEST(NetClock, the_wanted_interpolation_delay_stays_within_2_to_6_intervals) {
    struct Case {
        // The bounds scale with the snapshot interval: 2 and 6 ticks at interval 1, 6 and 18 at
        // interval 3. At interval 3 an arrival figure of 10 ticks lies between them and is taken
        // as it is.
        u32 interval;
        f32 arrival_ticks, deviation, arrival_ms;
        f32 want;
    } cases[] = {
        {1, 0, 0, 0, 2}, {1, 1000, 0, 0, 6},   {1, 3, 0.8f, 0, 4}, {1, 0, 0, 50, 3.999f},
        {3, 0, 0, 0, 6}, {3, 1000, 50, 0, 18}, {3, 10, 0, 0, 10},  {3, 0, 0, 5000, 18},
    };
    NetTimeConfig config = net_time_config_default(0);
    for (const Case& c : cases) {
        NetTimeState st = {};
        NetTimeInput start = frame(0, 1000);
        net_time_update(&st, &config, 60, c.interval, &start);
        // Set after the start, which fills these fields from its own input. The next frame repeats
        // server tick 1000, so it brings no new arrival to measure.
        st.arrival_ticks = c.arrival_ticks;
        st.arrival_deviation = c.deviation;
        st.arrival_ms = c.arrival_ms;
        st.interp_delay = -100;  // far off: the delay takes the wanted value at once
        NetTimeInput in = frame(0.001f, 1000);
        net_time_update(&st, &config, 60, c.interval, &in);
        EXPECT_NEAR(st.interp_delay, c.want, 1e-4) << c.interval << " " << c.arrival_ticks;
    }
}

TEST(NetClock, the_interpolation_clock_never_passes_the_newest_tick) {
    NetTimeConfig config = net_time_config_default(0);
    NetTimeState st = {};
    NetTimeInput start = frame(0, 1000);
    net_time_update(&st, &config, 60, 1, &start);
    // Puts the clock at 1003.5, ahead of the newest tick received. The cap must drop the fraction
    // too, since 1000.5 would already lie past the newest tick.
    st.interp_tick = 1003;
    st.interp_frac = 0.5f;
    NetTimeInput in = frame(0.01f, 1000);
    net_time_update(&st, &config, 60, 1, &in);
    EXPECT_EQ(st.interp_tick, 1000u);
    EXPECT_EQ(st.interp_frac, 0.0f);
}

// The server-tick estimate (server_tick_est - server_tick_offset / 256) after half a second
// without news at 64 ticks per second (1032), then one frame of dt that sees a new server tick: it
// moves an eighth of the whole ticks between it and that tick, then on by the frame, however many
// whole ticks leave the offset.
TEST(NetClock, the_server_tick_estimate_keeps_its_value_when_whole_ticks_leave_the_offset) {
    struct Case {
        const char* what;
        u32 seen;
        // 64 ticks per second makes these frame times whole ticks (1/64 s is 1, a quarter second
        // 16), and eighths and 256ths are exact in binary, so the estimate can be compared with
        // EXPECT_EQ.
        f32 dt;
        f64 estimate;
    } cases[] = {
        {"8 behind: 1032 - 1", 1024, 0, 1031},
        {"16 behind: 1032 - 2", 1016, 0, 1030},
        {"24 behind, a frame of one tick: 1032 - 3 + 1", 1008, 1.0f / 64, 1030},
        {"9 behind: 1032 - 9 / 8", 1023, 0, 1030.875},
        {"16 behind, a quarter second: 1032 - 2 + 16", 1016, 0.25f, 1046},
        {"8 ahead: 1032 + 1", 1040, 0, 1033},
    };
    const NetTimeConfig config = net_time_config_default(0);
    for (const Case& c : cases) {
        NetTimeState st = {};
        NetTimeInput start = frame(0, 1000);
        net_time_update(&st, &config, 64, 1, &start);
        NetTimeInput quiet = frame(0.5f, 1000);
        // Half a second is 32 ticks, so the estimate runs from 1000 to 1032 on time alone.
        net_time_update(&st, &config, 64, 1, &quiet);
        ASSERT_EQ(st.server_tick_est, 1032u);
        ASSERT_EQ(st.server_tick_offset, 0);
        NetTimeInput news = frame(c.dt, c.seen);
        net_time_update(&st, &config, 64, 1, &news);
        EXPECT_EQ(st.server_tick_est - st.server_tick_offset / 256.0, c.estimate) << c.what;
        // The offset stays under one whole tick (256) either way; anything more has to move into
        // the tick estimate. For 9 behind, the step is 1.125 ticks, whose eighth is 32 / 256.
        EXPECT_GT(st.server_tick_offset, -256) << c.what;
        EXPECT_LT(st.server_tick_offset, 256) << c.what;
    }
}

TEST(NetClock, predicted_tick_and_fraction_by_the_fraction) {
    struct Case {
        // A fraction close to either boundary counts as a complete tick: 100.03 reports tick 100
        // complete and 100.97 tick 101 complete, while 100.5 is halfway through tick 101.
        f32 frac;
        u32 tick;
        f32 fraction;
    } cases[] = {{0.03f, 100, 1.0f}, {0.5f, 101, 0.5f}, {0.97f, 101, 1.0f}};
    for (const Case& c : cases) {
        NetTimeState st = {};
        st.started = 1;
        st.predicted_tick = 100;
        st.predicted_frac = c.frac;
        // Starts at a value the function never reports here, so an output left unwritten would
        // show.
        f32 fraction = -1;
        EXPECT_EQ(net_time_predicted_tick(&st, &fraction), c.tick) << c.frac;
        EXPECT_EQ(fraction, c.fraction) << c.frac;
    }
    NetTimeState idle = {};
    f32 fraction = -1;
    EXPECT_EQ(net_time_predicted_tick(&idle, &fraction), 0u);
    EXPECT_EQ(fraction, 0.0f);
}

TEST(NetClock, extreme_inputs_stay_in_range) {
    NetTimeConfig config = net_time_config_default(0);
    NetTimeState st = {};
    NetTimeInput in = frame(1e30f, 7, 1e30f);
    in.jitter_ms = 1e30f;
    net_time_update(&st, &config, 60, 1, &in);
    // The first call starts the clocks; the second applies the huge frame time to clocks already
    // running.
    net_time_update(&st, &config, 60, 1, &in);
    in.dt = -1e30f;
    in.rtt_ms = -5;
    net_time_update(&st, &config, 60, 1, &in);
    EXPECT_GT(st.server_tick_offset, -256);
    EXPECT_LT(st.server_tick_offset, 256);
    // A NaN fails these comparisons as well, so they also show that the fraction stayed a number.
    EXPECT_GE(st.predicted_frac, 0.0f);
    EXPECT_LT(st.predicted_frac, 1.0f);
}

// A client and a server on a simulated clock: snapshots take 50 ms down, inputs 100 ms up (the
// round trip the client measures says 100 ms, so the estimate alone leads too little). The
// server's input-timing feedback steers the predicted clock until inputs arrive two ticks early.
TEST(NetClock, feedback_brings_inputs_to_the_margin_ahead_of_the_server) {
    struct InFlight {
        // Time of arrival, not of sending: the link delay is added when an entry is queued.
        // Entries going up leave the feedback at 0.
        f64 at;
        u32 tick;
        i32 feedback;
    };
    std::vector<InFlight> down, up;
    NetTimeConfig config = net_time_config_default(0);
    NetTimeState st = {};
    // Client frames run at 90 per second against 60 server ticks, so frames fall at different
    // points within a tick.
    const f64 frame_dt = 1.0 / 90;
    u32 server_tick = 1000, view_tick = 0, newest = 0, last_input = 0, feedback_valid = 0;
    i64 average = 0;
    i32 feedback = 0;
    f64 server_next = 1.0 / 60;
    u32 late = 0, ticks_checked = 0;
    f64 fb_sum = 0, lead_low = 1e9, lead_high = -1e9;
    u32 samples = 0;
    for (f64 t = 0; t < 20.0; t += frame_dt) {
        while (server_next <= t) {
            server_tick++;
            for (auto it = up.begin(); it != up.end();) {
                // Compared with the time of this server tick rather than the client's t, so a tick
                // sees just the inputs that had arrived when it ran.
                if (it->at <= server_next) {
                    if (!view_tick || net_tick_newer(it->tick, view_tick)) view_tick = it->tick;
                    it = up.erase(it);
                } else {
                    ++it;
                }
            }
            if (view_tick) {
                // Positive when the newest input is behind the server, negative when it is early;
                // 0 is just in time and is not counted as late.
                i64 d = net_tick_distance(server_tick, view_tick);
                // A running average in 1/256 ticks that gives the new value a weight of 1/8: from
                // 0, d = -2 gives -64, then -120. Integer division truncates towards zero, so a
                // steady -2 settles at -505, about -1.97 ticks.
                average = (7 * average + 256 * d) / 8;
                if (server_next > 15.0) late += d > 0, ticks_checked++;
            }
            down.push_back({server_next + 0.05, server_tick, (i32)average});
            server_next += 1.0 / 60;
        }
        for (auto it = down.begin(); it != down.end();) {
            if (it->at <= t) {
                // The delay down is constant, so entries arrive in the order sent and the last one
                // taken is the newest.
                newest = it->tick;
                feedback = it->feedback;
                feedback_valid = view_tick != 0;
                it = down.erase(it);
            } else {
                ++it;
            }
        }
        // The real round trip is 150 ms. The reported 100 ms gives a lead of 6 + 2 = 8 over a
        // snapshot already 3 ticks old, about 5 over the server, while inputs need 6 ticks to get
        // there.
        NetTimeInput in = frame((f32)frame_dt, newest, 100, (u32)(t * 1000));
        in.feedback_valid = feedback_valid;
        in.feedback = (f32)feedback;
        net_time_update(&st, &config, 60, 1, &in);
        u32 input = net_time_input_tick(&st);
        // Sends once per new input tick; 0 means the clocks have not started.
        if (input && input != last_input) {
            // Complete when the fraction is near a boundary, else the tick before counts.
            f32 frac = st.predicted_frac;
            u32 complete = frac < 0.05f || frac > 0.95f ? input : net_tick_sub(input, 1);
            up.push_back({t + 0.1, complete, 0});
            last_input = input;
        }
        if (t > 19.0) {
            fb_sum += feedback / 256.0;
            // The server tick moves in whole steps while the predicted clock moves smoothly, so
            // even a settled lead swings by nearly a tick. The 1.5 allowed below leaves room for
            // that.
            f64 lead = net_tick_distance(st.predicted_tick, server_tick) + st.predicted_frac;
            lead_low = lead < lead_low ? lead : lead_low;
            lead_high = lead > lead_high ? lead : lead_high;
            samples++;
        }
    }
    EXPECT_NEAR(fb_sum / samples, -2.0, 0.75) << "inputs complete two ticks before the server needs them";
    EXPECT_GT(lead_low, 8.0) << "more than the 6 ticks upstream and the margin of 2";
    EXPECT_LT(lead_high - lead_low, 1.5) << "the lead has settled";
    EXPECT_EQ(late, 0u) << "of " << ticks_checked << " ticks in the last 5 s";
}
