/* The C interface through which the portrait engine reaches a face landmarker library: seven
 * exports, each returning a signed 32-bit status, 0 for success. The library comes with the
 * installed portrait package (as libmediapipe.dll) and is loaded at run time from its verified
 * copy; the program ships none.
 *
 * Ownership: the landmarker, an image and a result are the library's and go back through their own
 * close or free call; an error text handed back through an out-parameter is a heap C string that
 * the caller copies and then hands to MpErrorFree. Out-parameters are written only on success,
 * except the error text, which may come with any status. No export lets an exception out. */
#ifndef CORV_FACE_LANDMARKER_ABI_H
#define CORV_FACE_LANDMARKER_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MpFaceLandmarker MpFaceLandmarker;
typedef struct MpImage MpImage;

/* The landmarker's options, passed once to MpFaceLandmarkerCreate. The task bundle is given as
 * bytes in memory; the four base options and the reserved bytes keep their meaning in the
 * library's own record (the engine always passes -1, 0, 0, 3 and zeros). */
typedef struct MpFaceLandmarkerOptions {
    const uint8_t* model_buffer;
    uint32_t model_buffer_length;
    const char* model_path; /* null: the buffer is the model */
    int32_t base_options[4];
    uint8_t reserved[32];
    int32_t running_mode; /* 1: single images */
    int32_t num_faces;
    float min_face_detection_confidence;
    float min_face_presence_confidence;
    float min_tracking_confidence;
    uint8_t output_face_blendshapes;
    uint8_t output_facial_transformation_matrices;
    void* result_callback; /* null: detections are synchronous */
} MpFaceLandmarkerOptions;

/* One landmark: x and y normalised to the image, z the relative depth. */
typedef struct MpLandmark {
    float x;
    float y;
    float z;
} MpLandmark;

typedef struct MpFaceLandmarks {
    uint32_t landmark_count;
    const MpLandmark* landmarks;
} MpFaceLandmarks;

/* What one detection found; filled by the library, released with MpFaceLandmarkerCloseResult. */
typedef struct MpFaceLandmarkerResult {
    uint32_t face_count;
    const MpFaceLandmarks* faces;
} MpFaceLandmarkerResult;

#define MP_IMAGE_FORMAT_SRGB 1
#define MP_RUNNING_MODE_IMAGE 1

typedef int32_t (*MpFaceLandmarkerCreateFn)(const MpFaceLandmarkerOptions* options, MpFaceLandmarker** out_landmarker,
                                            char** out_error);
/* `options` is per-call image processing; the engine passes null. */
typedef int32_t (*MpFaceLandmarkerDetectImageFn)(MpFaceLandmarker* landmarker, const MpImage* image,
                                                 const void* options, MpFaceLandmarkerResult* out_result,
                                                 char** out_error);
typedef int32_t (*MpFaceLandmarkerCloseFn)(MpFaceLandmarker* landmarker, char** out_error);
typedef int32_t (*MpFaceLandmarkerCloseResultFn)(MpFaceLandmarkerResult* result);
/* Width and height in pixels; `pixel_bytes` is the length of `pixels` (width x height x 3 for SRGB).
 * The image may refer to the caller's pixels until it is freed. */
typedef int32_t (*MpImageCreateFromUint8DataFn)(int32_t format, int32_t width, int32_t height, const uint8_t* pixels,
                                                uint32_t pixel_bytes, MpImage** out_image, char** out_error);
typedef int32_t (*MpImageFreeFn)(MpImage* image);
typedef int32_t (*MpErrorFreeFn)(char* error);

#ifdef __cplusplus
}
#endif

#endif
