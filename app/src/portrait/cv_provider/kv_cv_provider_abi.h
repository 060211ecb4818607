/* The C interface of the CV provider: fixed-size image operations on the 640 x 640 frame grid of
 * the portrait engine, loaded at run time from the resource package and looked up by name.
 *
 * Every entry returns a status, 0 for success. Lengths are element counts (points, bytes or
 * floats), never byte sizes; the caller owns every buffer, and the output buffer is zero-filled by
 * the caller before the call. No entry lets a C++ exception out. */
#ifndef KV_CV_PROVIDER_ABI_H
#define KV_CV_PROVIDER_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KV_CV_PROVIDER_BUILD)
#define KV_CV_EXPORT __attribute__((visibility("default")))
#else
#define KV_CV_EXPORT
#endif

/* Statuses. */
#define KV_CV_OK 0
#define KV_CV_BAD_LENGTH (-1)    /* a missing buffer, or a length that is not the fixed one */
#define KV_CV_BAD_PARAMETER (-2) /* a parameter outside the provider's range */
#define KV_CV_NO_MEMORY (-3)     /* scratch memory could not be had */

/* Element counts of the fixed buffers. */
#define KV_CV_PLANE640 409600u
#define KV_CV_ALPHA512 262144u
#define KV_CV_RGB640 1228800u
#define KV_CV_RGB256 196608u
#define KV_CV_PROB256 393216u
#define KV_CV_PROB640 2457600u

/* Gaussian blur of a float plane; sigma in pixels, 0.1 ... 32. */
typedef int32_t (*kv_cv_gaussian640_fn)(const float* input, uint64_t input_len, double sigma, float* output,
                                        uint64_t output_len);
/* Euclidean distance from each set pixel of a mask to the nearest unset pixel (0 on unset pixels;
 * 1000 everywhere when no pixel is unset). */
typedef int32_t (*kv_cv_distance640_fn)(const uint8_t* mask, uint64_t mask_len, float* output, uint64_t output_len);
/* Bilinear enlargement of the 512 x 512 subject matte to 640 x 640, values clamped to 0 ... 1. */
typedef int32_t (*kv_cv_alpha512_to640_fn)(const float* alpha, uint64_t alpha_len, float* output,
                                           uint64_t output_len);
/* Area average of the RGB frame down to 256 x 256. */
typedef int32_t (*kv_cv_rgb256_fn)(const uint8_t* frame, uint64_t frame_len, uint8_t* output, uint64_t output_len);
/* Bilinear enlargement of six 256 x 256 planes (plane after plane) to 640 x 640 pixels of six
 * interleaved values. */
typedef int32_t (*kv_cv_prob640_fn)(const float* planes, uint64_t planes_len, float* output, uint64_t output_len);
/* Sets to 1 the pixels of a polygon (mode 0) or of a stroke along a polyline (mode 1, width in
 * pixels); points are x, y pairs, point_count of them. */
typedef int32_t (*kv_cv_path640_fn)(const double* points, uint64_t point_count, int32_t mode, int32_t width,
                                    uint8_t* output, uint64_t output_len);
/* Sets to 1 every pixel within `size` pixels (Euclidean, 0 ... 64) of a non-zero input pixel. */
typedef int32_t (*kv_cv_dilate640_fn)(const uint8_t* input, uint64_t input_len, int32_t size, uint8_t* output,
                                      uint64_t output_len);

KV_CV_EXPORT int32_t kv_cv_gaussian640(const float* input, uint64_t input_len, double sigma, float* output,
                                       uint64_t output_len);
KV_CV_EXPORT int32_t kv_cv_distance640(const uint8_t* mask, uint64_t mask_len, float* output, uint64_t output_len);
KV_CV_EXPORT int32_t kv_cv_alpha512_to640(const float* alpha, uint64_t alpha_len, float* output,
                                          uint64_t output_len);
KV_CV_EXPORT int32_t kv_cv_rgb256(const uint8_t* frame, uint64_t frame_len, uint8_t* output, uint64_t output_len);
KV_CV_EXPORT int32_t kv_cv_prob640(const float* planes, uint64_t planes_len, float* output, uint64_t output_len);
KV_CV_EXPORT int32_t kv_cv_path640(const double* points, uint64_t point_count, int32_t mode, int32_t width,
                                   uint8_t* output, uint64_t output_len);
KV_CV_EXPORT int32_t kv_cv_dilate640(const uint8_t* input, uint64_t input_len, int32_t size, uint8_t* output,
                                     uint64_t output_len);

#ifdef __cplusplus
}
#endif

#endif
