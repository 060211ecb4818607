/* A stand-in face landmarker library built from our own interface header: it answers as the test
 * scripted it in the test program's record (support/fake_native_libraries.h) and counts every
 * object it hands out and every call. Built with FAKE_MP_NO_ERROR_FREE it lacks MpErrorFree. */

#include "support/fake_native_libraries.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define FAKE_EXPORT __attribute__((visibility("default")))

/* The body only gives malloc a size; callers hold the pointer as a handle. */
struct MpFaceLandmarker {
    int marker;
};

struct MpImage {
    int marker;
};

/* The one result handed out and not yet closed; the engine detects one frame at a time. */
static const MpFaceLandmarkerResult* filled_result = NULL;

/* Counted atomically: the engine detects on its face worker while a test may read the record. */
static void bump(int32_t* counter) { __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST); }
/* Counters of live objects go up with bump and down here, so they return to their starting value
   once everything handed out has been given back. Counters of calls are only ever bumped. */
static void drop(int32_t* counter) { __atomic_sub_fetch(counter, 1, __ATOMIC_SEQ_CST); }

/* The record belongs to the test program, so it can still be read after this library is unloaded. */
static FakeLandmarkerState* state(void) { return &corv_fake_landmarker_state; }

/* Hands out the scripted text whatever status the call then returns. Without a script *out is left
   untouched. The copy belongs to the caller until MpErrorFree. */
static void hand_error(const char* scripted, char** out) {
    if (scripted == NULL || out == NULL) return;
    *out = strdup(scripted);
    bump(&state()->errors);
}

/* Runs when the library is loaded and its counterpart when it is unloaded, so the count is the
   number of loads still in place. */
__attribute__((constructor)) static void count_load(void) { bump(&state()->libraries); }
__attribute__((destructor)) static void count_unload(void) { drop(&state()->libraries); }

FAKE_EXPORT int32_t MpFaceLandmarkerCreate(const MpFaceLandmarkerOptions* options, MpFaceLandmarker** out_landmarker,
                                           char** out_error) {
    FakeLandmarkerState* s = state();
    /* Counted before the outcome is decided, so failed attempts are included. */
    bump(&s->creates);
    /* A shallow copy: its pointers still refer to the caller's memory, which is why the model's
       bytes are copied separately. */
    s->options = *options;
    s->model_length = options->model_buffer_length;
    /* Clears what an earlier, longer model may have left behind. */
    memset(s->model_bytes, 0, sizeof s->model_bytes);
    if (options->model_buffer != NULL) {
        /* Copies no more than the record can hold; model_length keeps the full length. */
        memcpy(s->model_bytes, options->model_buffer,
               options->model_buffer_length < sizeof s->model_bytes ? options->model_buffer_length : sizeof s->model_bytes);
    }
    hand_error(s->create_error, out_error);
    /* With create_null and status 0 the call reports success yet leaves *out_landmarker unset. */
    if (s->create_status != 0 || s->create_null) return s->create_status;
    *out_landmarker = (MpFaceLandmarker*)malloc(sizeof(MpFaceLandmarker));
    bump(&s->landmarkers);
    return 0;
}

FAKE_EXPORT int32_t MpFaceLandmarkerClose(MpFaceLandmarker* landmarker, char** out_error) {
    (void)out_error;
    /* Counts every call, while the live count drops only for a real landmarker. */
    bump(&state()->closes);
    if (landmarker != NULL) {
        free(landmarker);
        drop(&state()->landmarkers);
    }
    return 0;
}

FAKE_EXPORT int32_t MpImageCreateFromUint8Data(int32_t format, int32_t width, int32_t height, const uint8_t* pixels,
                                               uint32_t pixel_bytes, MpImage** out_image, char** out_error) {
    FakeLandmarkerState* s = state();
    (void)pixels;
    bump(&s->image_creates);
    /* Each call overwrites these, so the record describes the latest image. */
    s->image_format = format;
    s->image_width = width;
    s->image_height = height;
    s->image_bytes = pixel_bytes;
    hand_error(s->image_error, out_error);
    /* As in creation, image_null with status 0 means success without an image. */
    if (s->image_status != 0 || s->image_null) return s->image_status;
    *out_image = (MpImage*)malloc(sizeof(MpImage));
    bump(&s->images);
    return 0;
}

FAKE_EXPORT int32_t MpImageFree(MpImage* image) {
    bump(&state()->image_frees);
    if (image != NULL) {
        free(image);
        drop(&state()->images);
    }
    return 0;
}

FAKE_EXPORT int32_t MpFaceLandmarkerDetectImage(MpFaceLandmarker* landmarker, const MpImage* image, const void* options,
                                                MpFaceLandmarkerResult* out_result, char** out_error) {
    FakeLandmarkerState* s = state();
    (void)options;
    bump(&s->detections);
    /* Bumped before the wait below, so a test that set hold_detections can see that a detection is
       under way and act before releasing it. */
    bump(&s->detections_entered);
    while (__atomic_load_n(&s->hold_detections, __ATOMIC_SEQ_CST) != 0) usleep(1000);
    if (landmarker == NULL || image == NULL) return 99;
    hand_error(s->detect_error, out_error);
    /* A scripted failure leaves out_result as the caller passed it and counts no result. */
    if (s->detect_status != 0) return s->detect_status;
    /* Set even when no_face_list is on, which yields a positive count with a NULL list. */
    out_result->face_count = s->faces;
    out_result->faces = NULL;
    if (s->faces > 0 && !s->no_face_list) {
        MpFaceLandmarks* faces = (MpFaceLandmarks*)calloc(s->faces, sizeof(MpFaceLandmarks));
        for (uint32_t k = 0; k < s->faces; ++k) {
            /* The spare entry keeps the request above zero bytes when no landmarks are scripted;
               landmark_count leaves it out. */
            MpLandmark* points = (MpLandmark*)calloc(s->landmarks + 1, sizeof(MpLandmark));
            for (uint32_t i = 0; i < s->landmarks; ++i) {
                points[i].x = fake_landmark_x(k, i);
                points[i].y = fake_landmark_y(k, i);
                points[i].z = s->z;
            }
            faces[k].landmark_count = s->landmarks;
            faces[k].landmarks = points;
        }
        out_result->faces = faces;
    }
    /* Remembers the caller's struct by address, so closing must be done on that same struct, not
       on a copy. */
    filled_result = out_result;
    bump(&s->results);
    return 0;
}

FAKE_EXPORT int32_t MpFaceLandmarkerCloseResult(MpFaceLandmarkerResult* result) {
    FakeLandmarkerState* s = state();
    bump(&s->result_closes);
    if (result == NULL) return 0;
    if (result->faces != NULL) {
        /* The landmark arrays go first, since they are reached through the list freed next. */
        for (uint32_t k = 0; k < result->face_count; ++k) free((void*)result->faces[k].landmarks);
        free((void*)result->faces);
    }
    /* A zero-initialised result that was never filled is closed too; only the filled one counts. */
    if (result == filled_result) {
        /* Forgetting the address keeps a second close of the same struct from lowering the count
           again. */
        filled_result = NULL;
        drop(&s->results);
    }
    /* Emptied so that another close finds nothing to free. */
    result->faces = NULL;
    result->face_count = 0;
    return 0;
}

#ifndef FAKE_MP_NO_ERROR_FREE
/* Releases the copy made by hand_error; a NULL error is counted as a call only. */
FAKE_EXPORT int32_t MpErrorFree(char* error) {
    bump(&state()->error_frees);
    if (error != NULL) {
        free(error);
        drop(&state()->errors);
    }
    return 0;
}
#endif
