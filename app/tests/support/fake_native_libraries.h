/* What the stand-in face landmarker and CV provider libraries are scripted with and report. The
 * portrait test program defines both records and exports them (it is linked with
 * --export-dynamic); each stand-in, once loaded, reaches them by name. */
#ifndef CORV_FAKE_NATIVE_LIBRARIES_H
#define CORV_FAKE_NATIVE_LIBRARIES_H

#include "portrait/face_landmarker_abi.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FakeLandmarkerState {
    /* The script. A scripted error text is handed back as a fresh heap copy. */
    int32_t create_status;
    const char* create_error;
    int32_t create_null; /* non-zero: no landmarker, whatever the status */
    int32_t image_status;
    const char* image_error;
    int32_t image_null;
    int32_t detect_status;
    const char* detect_error;
    uint32_t faces;
    int32_t no_face_list; /* non-zero: the count without a face list */
    uint32_t landmarks;   /* per face */
    float z;              /* every landmark's z; x and y follow the face and landmark index */
    /* Objects alive now: loaded copies of the library, landmarkers, images, results, error texts. */
    int32_t libraries;
    int32_t landmarkers;
    int32_t images;
    int32_t results;
    int32_t errors;
    /* Calls made. */
    int32_t creates;
    int32_t detections;
    int32_t closes;
    int32_t image_creates;
    int32_t image_frees;
    int32_t result_closes;
    int32_t error_frees;
    /* What the last create and image creation were given. */
    MpFaceLandmarkerOptions options;
    uint32_t model_length;
    uint8_t model_bytes[256];
    int32_t image_format;
    int32_t image_width;
    int32_t image_height;
    uint32_t image_bytes;
    /* A latch: while hold_detections is non-zero every detection waits inside DetectImage, and
     * detections_entered counts those that reached it. Both are read and written atomically. */
    int32_t hold_detections;
    int32_t detections_entered;
} FakeLandmarkerState;

/* The stand-in provider counts its loads and unloads. */
typedef struct FakeProviderState {
    int32_t loads;
    int32_t unloads;
} FakeProviderState;

extern FakeLandmarkerState corv_fake_landmarker_state;
extern FakeProviderState corv_fake_provider_state;

/* The landmark a stand-in reports for face k, landmark i (z from the script). */
static inline float fake_landmark_x(uint32_t k, uint32_t i) { return (float)(i % 100) / 100.0f + 0.001f * (float)k; }
static inline float fake_landmark_y(uint32_t k, uint32_t i) { return 0.25f + 0.5f * (float)k + (float)(i % 7) / 100.0f; }

#ifdef __cplusplus
}
#endif

#endif
