#pragma once
// The density of a portrait's hair that follows its strands: a structure tensor gives each hair
// pixel its strand direction and coherence, samples along and across the strand tell bright from
// dark strands, band-pass and contrast terms add texture and an edge term holds the hair's outline.

#include <expected>
#include <span>
#include <string>

#include "portrait/cv_provider/kv_cv_provider_abi.h"
#include "portrait/portrait_planes.hpp"

namespace corv {

// The constants one portrait's hair is rendered with, from its tone quantile q92 and the shadow-lift
// strength.
struct StrandConstants {
    bool dark = false;           // q92 below 0.3
    double lift = 0;             // w: the strength as it acts on this hair
    double strength = 0;         // S: the strength, not below 0
    double edge_weight = 0;      // E: the edge term at 3 px inside the outline
    double blend = 0;            // weight of the smoothed plane; 0 when no blend pass runs
    double lower_fraction = 0;   // the quantiles the raw density is normalised between
    double upper_fraction = 0;
    double floor = 0;            // the final ramp
    double gain = 0;
    double mid = 0;
    double steepness = 0;
};
StrandConstants strand_constants(double q92, double strength);

// The three products of the Sobel gradients of `gray` over the hair's interior pixels (rows and
// columns 1 ... 638), each smoothed by the three-pass box blur at radius 4: exact in every row up
// to the last row with hair, 0 below it (and 0 everywhere without hair).
struct StructureTensor {
    FloatPlane xx;
    FloatPlane xy;
    FloatPlane yy;
};
StructureTensor hair_structure_tensor(std::span<const float> gray, std::span<const std::uint8_t> hair);

// How strongly the tensor points one way (0 ... 1) and the strand angle across its gradient
// (radians; the direction is (cos, sin) in frame pixels).
struct StrandOrientation {
    double coherence = 0;
    double angle = 0;
};
StrandOrientation strand_orientation(double jxx, double jxy, double jyy);

// The strand density of the hair (0 ... 1, 0 outside the hair) at shadow-lift strength 0 ... 0.78.
// A hair region of fewer than 32 pixels gives a zero plane. Every plane has 409,600 entries.
// Failures: the quantiles', the smoothing's and the distance transform's own sentences.
std::expected<FloatPlane, std::string> build_strand_density(kv_cv_gaussian640_fn gaussian,
                                                            kv_cv_distance640_fn distance,
                                                            std::span<const float> gray, std::span<const float> tone,
                                                            std::span<const float> local_mean,
                                                            std::span<const float> local_box,
                                                            std::span<const std::uint8_t> hair, double strength);

}  // namespace corv
