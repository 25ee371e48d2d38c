// The step of the build under test over the lanes of a scope: commands applied at the first stage,
// prepared bodies and batches, callbacks, the floating-point mode, a long run across the stamps'
// wrap, the order of the stages and who runs them, and the broadphase's new pairs.
#include <gtest/gtest.h>

#include "engine/physics/physics_test_levels.h"

// Runs the step and broadphase cases of one build per process run: the level is read when a test
// body runs, not when the program is compiled. Each body holds the level check and then a single
// case call, with no fixture and nothing passed from one test to the next, so a filter may pick
// out any one of them.
TEST(PhysicsStep, every_setter_kind_applies_at_the_first_stage) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(step_command_apply_cases());
}

TEST(PhysicsStep, creation_sleep_kinematic_stops_and_refusals) {
    // GTEST_SKIP returns from the function it stands in, so the check has to be written in the
    // test body itself and ahead of the cases.
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(step_command_order_cases());
}

TEST(PhysicsStep, prepared_bodies_commit_in_key_order_on_any_lanes) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(step_prepared_commit_cases());
}

TEST(PhysicsStep, moves_prepared_by_the_stepping_lanes_make_the_world_stage_1_makes_alone) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(step_prepared_move_cases());
}

TEST(PhysicsStep, moves_applied_side_by_side_by_the_waiting_lanes_make_the_world_one_lane_makes) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(step_shared_move_cases());
}

TEST(PhysicsStep, batches_queue_one_subtree_per_tree) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(step_batch_cases());
}

TEST(PhysicsStep, lanes_step_in_the_default_float_mode_and_get_theirs_back) {
    // MXCSR, the register that holds the SSE rounding and denormal modes, belongs to each thread,
    // so the mode of one lane's thread says nothing about another's.
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(step_mxcsr_cases());
}

TEST(PhysicsStep, user_task_chunks_and_an_empty_world) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(step_task_chunk_cases());
}

TEST(PhysicsStep, five_thousand_steps_cross_the_stamp_wrap) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(step_long_run_cases());
}

TEST(PhysicsStep, stages_claim_in_order_and_stage_8_runs_once_on_the_lane_the_world_asks_for) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(step_stage_order_cases());
}

TEST(PhysicsStep, block_claims_cover_every_item_once_and_idle_the_lanes_past_the_blocks) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(step_block_claim_cases());
}

TEST(PhysicsStep, solver_passes_claim_the_planned_blocks_of_their_colours_rows) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(step_solver_block_cases());
}

// From here the suite is PhysicsBroadphase: a filter of PhysicsStep.* leaves these tests out
// although they share the file.
TEST(PhysicsBroadphase, new_pairs_match_brute_force_on_every_lane_count) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(broadphase_brute_force_cases());
}

TEST(PhysicsBroadphase, one_body_touching_boxes_and_idle_steps) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(broadphase_edge_cases());
}

TEST(PhysicsBroadphase, new_pairs_of_bodies_the_solver_moves_match_brute_force) {
    PHYSICS_TEST_SKIP_ABOVE_DETECTED();
    PHYSICS_LEVEL_RUN(broadphase_thrown_cases());
}
