/*
 * Declares a C interface to an opaque buffer of 16-bit samples: created with a sample rate,
 * channel count and capacity in milliseconds, then filled by push, drained by pop, measured by
 * available and freed by destroy.
 */
#ifndef TARN_AUDIO_BUFFER_H
#define TARN_AUDIO_BUFFER_H

#include <stdint.h>

#if defined(_WIN32)
#define TARN_AUDIO_API
#else
/* Keeps these functions exported when a build hides symbols by default. */
#define TARN_AUDIO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tarn_audio_buffer tarn_audio_buffer;

TARN_AUDIO_API tarn_audio_buffer* tarn_audio_buffer_create(uint32_t sample_rate, uint32_t channels,
                                                           uint32_t capacity_ms);
TARN_AUDIO_API void tarn_audio_buffer_push(tarn_audio_buffer* buffer, const int16_t* samples, uint32_t count);
TARN_AUDIO_API int32_t tarn_audio_buffer_pop(tarn_audio_buffer* buffer, int16_t* out, uint32_t count);
TARN_AUDIO_API uint32_t tarn_audio_buffer_available(const tarn_audio_buffer* buffer);
TARN_AUDIO_API void tarn_audio_buffer_destroy(tarn_audio_buffer* buffer);

#ifdef __cplusplus
}
#endif

#endif
