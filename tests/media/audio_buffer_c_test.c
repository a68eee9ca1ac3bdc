/* The audio buffer's header and functions as a C11 host uses them. */
#include <stdint.h>
#include <stdio.h>

#include "tarn_audio_buffer.h"

/* Counters that check() updates. main() turns them into the exit status, so one failed check fails
   the whole run. */
static int passed = 0;
static int failed = 0;

static void check(int ok, const char* what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    printf("failed: %s\n", what);
  }
}

int main(void) {
  int16_t in[6000];
  int16_t out[6000];
  uint32_t i;
  int all_equal = 1;
  /* 48000 Hz times 2 channels times 100 ms gives 9600 samples of room, so the 6000 pushed below
     fit without an overrun. */
  tarn_audio_buffer* buffer = tarn_audio_buffer_create(48000, 2, 100);
  check(buffer != NULL, "create");
  check(tarn_audio_buffer_available(buffer) == 0, "empty at first");
  /* The largest value, 5999 * 3 = 17997, fits in int16_t, so the cast never wraps and each sample
     stays distinct. */
  for (i = 0; i < 6000; ++i) in[i] = (int16_t)(i * 3);
  tarn_audio_buffer_push(buffer, in, 6000);
  check(tarn_audio_buffer_available(buffer) == 6000, "available after push");
  /* Asking for one sample more than is available is refused as a whole, so the next pop of 6000
     still finds every sample. */
  check(tarn_audio_buffer_pop(buffer, out, 6001) == 0, "over-long pop refused");
  check(tarn_audio_buffer_pop(buffer, out, 6000) == 1, "pop");
  for (i = 0; i < 6000; ++i) all_equal = all_equal && out[i] == in[i];
  check(all_equal, "samples come back in order");
  /* The buffer is empty now, and a pop of zero samples still succeeds. */
  check(tarn_audio_buffer_pop(buffer, out, 0) == 1, "empty pop");
  /* Push returns nothing, so this only shows that a null buffer does not crash. */
  tarn_audio_buffer_push(NULL, in, 1);
  check(tarn_audio_buffer_pop(NULL, out, 1) == 0, "null pop");
  check(tarn_audio_buffer_available(NULL) == 0, "null available");
  tarn_audio_buffer_destroy(buffer);
  tarn_audio_buffer_destroy(NULL);
  check(tarn_audio_buffer_create(0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu) == NULL, "overflowing size");
  printf("%d passed, %d failed\n", passed, failed);
  /* The exit status is nonzero if any check failed. */
  return failed == 0 ? 0 : 1;
}
