/*
 * Checks the two steps that fill the registry of shared program state. The first step adds empty
 * states, each found again by its C++ type, and the first object added for a type stays. The
 * second step adds the owned-job registries together with their sweepers, and it fails on a
 * registry that the first step has not filled, so the order of the two calls matters. The sweep
 * options are also checked alone, by registry name.
 */
#include "shell/managed_states.hpp"

#include <gtest/gtest.h>

namespace corv {
namespace {

TEST(ManagedStates, StartupRegistersTwentyEmptyStatesOnce) {
    StateRegistry states;
    register_startup_states(states);
    auto filled = states.get<FilledJobs>();
    ASSERT_TRUE(filled);
    EXPECT_TRUE(filled->jobs.empty());
    EXPECT_FALSE(states.add(std::make_shared<FilledJobs>())) << "a second registration keeps the first value";
    EXPECT_EQ(states.get<FilledJobs>().get(), filled.get());
    EXPECT_TRUE(states.get<TextPreservation>() && states.get<ColorPolicy>() && states.get<TextComposition>() &&
                states.get<ManualColor>() && states.get<EditorActions>() && states.get<Updates41>() &&
                states.get<SmartRepair>() && states.get<Editing>() && states.get<SourceEditing>() &&
                states.get<DropEditing>() && states.get<Files>() && states.get<PortraitJobs>() &&
                states.get<BoundsUploads>() && states.get<QualityUploads>() && states.get<LocalDetailUploads>() &&
                states.get<SourceUploads>() && states.get<PrecisionUploads>() && states.get<ColorUploads>() &&
                states.get<PreparedDesktop>());
    // The two types share the base UploadRegistry, and the casts make their addresses comparable.
    // Each type must have an object of its own, or entries of one upload kind would mix with those
    // of the other.
    EXPECT_NE(static_cast<UploadRegistry*>(states.get<SourceUploads>().get()),
              static_cast<UploadRegistry*>(states.get<ColorUploads>().get()));
    EXPECT_EQ(states.get<SmartRepair>()->next_session, 1u);
    EXPECT_EQ(states.get<PreparedDesktop>()->sources->table.resident_budget, 128'000'000u);
    EXPECT_EQ(states.get<PreparedDesktop>()->sources->table.expiry, std::chrono::seconds(120));
    EXPECT_EQ(states.get<PreparedDesktop>()->sources->table.next_handle, 1u);
    EXPECT_FALSE(states.get<ColorJobs>()) << "owned-job registries belong to the setup step";
}

// Portraits waits 600 s and gets no table although one is passed in. ImageGenerations takes the
// table with an id offset and side-table cleaning. The seven names in the loop take the table with
// neither.
TEST(ManagedStates, SweepParametersOfTheOwnedJobRegistries) {
    auto table = std::make_shared<FilledJobs>();
    auto portraits = owned_job_sweep_options("Portraits", table);
    EXPECT_EQ(portraits.idle_limit, std::chrono::seconds(600));
    EXPECT_FALSE(portraits.table);
    auto images = owned_job_sweep_options("ImageGenerations", table);
    EXPECT_EQ(images.idle_limit, std::chrono::seconds(120));
    EXPECT_EQ(images.table, table);
    EXPECT_EQ(images.id_offset, 6'000'000'000'000u);
    EXPECT_TRUE(images.clean_side_table);
    for (const char* name : {"ColorJobs", "GlyphJobs", "EnableEdits", "SizeEdits", "StoneEdits", "Repairs", "Generations"}) {
        auto options = owned_job_sweep_options(name, table);
        EXPECT_EQ(options.idle_limit, std::chrono::seconds(120)) << name;
        EXPECT_EQ(options.table, table) << name;
        EXPECT_EQ(options.id_offset, 0u) << name;
        EXPECT_FALSE(options.clean_side_table) << name;
    }
}

TEST(ManagedStates, SetupRegistersTheNineOwnedJobRegistriesWithTheirSweepers) {
    // With no startup states in it, this registry gives setup nothing to build on, so setup
    // returns false.
    StateRegistry missing_table;
    EXPECT_FALSE(register_owned_job_states_and_sweepers(missing_table, {}));

    // Registries live on the heap for the life of the process, as the sweepers hold them.
    auto* states = new StateRegistry;
    // Must come before the setup call, which returns false without these states.
    register_startup_states(*states);
    ASSERT_TRUE(register_owned_job_states_and_sweepers(*states, {}));
    EXPECT_TRUE(states->get<ColorJobs>() && states->get<GlyphJobs>() && states->get<Portraits>() &&
                states->get<ImageGenerations>() && states->get<EnableEdits>() && states->get<SizeEdits>() &&
                states->get<StoneEdits>() && states->get<Repairs>() && states->get<Generations>());
    EXPECT_FALSE(states->get<ColorJobs>()->flag->load());
    EXPECT_TRUE(states->get<Generations>()->registry->jobs.empty());
}

}  // namespace
}  // namespace corv
