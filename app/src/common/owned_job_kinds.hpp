#pragma once
// The records the owned job kinds keep per job, declared for the places that hold their registries
// without building jobs (the managed states, the session close). They are defined with their kinds.

namespace corv {

struct ColorJob;
struct GlyphJob;
struct RetainedPortraitPreview;
struct ImageGenerationJob;
struct ImageGenerationSide;
struct EnableEditJob;
struct SizeEditJob;
struct StoneEditJob;
struct RepairJob;
struct GenerationJob;

}  // namespace corv
