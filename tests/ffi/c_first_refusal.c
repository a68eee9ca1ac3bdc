/*
 * A C host whose first call into the library is a refused construction.
 * Such a host gets NULL and no record, so no last error: the log line is
 * all it has, and it must be written although no record was ever built in
 * the process (the logging set-up used to run only inside a record's
 * construction). Run once per case, each in a fresh process:
 *
 *   c_first_refusal CASE
 *
 * Exits 0 when the call gave NULL and standard error held the case's text,
 * 1 otherwise (saying what it saw), 2 on a bad argument.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "teleop.h"

static const teleop_session_config kConfig = {"c-first-refusal", "", "host", "", "arm", true};

static teleop_follower_settings follower_settings(void) {
  teleop_follower_settings s;
  memset(&s, 0, sizeof s);
  s.control_hz = 100;
  s.observation_hz = 30;
  s.announce_hz = 1;
  s.watchdog_timeout_s = 0.5;
  s.max_staleness_ms = 100;
  s.slew = 0.75;
  return s;
}

static const teleop_camera kTwins[] = {
    {"wrist", 64, 48, 30, true, NULL, NULL},
    {"wrist", 64, 48, 30, true, NULL, NULL},
};
static const teleop_camera kFlat[] = {{"front", 64, 0, 30, true, NULL, NULL}};

/* Makes the case's one call; nonzero when it gave a record. */
static int call(const char* name) {
  const teleop_arm_driver driver = {0};
  const teleop_operator_source source = {0};
  teleop_follower_settings fs = follower_settings();
  teleop_leader_settings ls;
  memset(&ls, 0, sizeof ls);
  ls.publish_hz = 30;
  ls.heartbeat_hz = 10;
  ls.max_misalignment = -1;
  if (strcmp(name, "follower-null-config") == 0) return teleop_follower_new(NULL, &fs, &driver) != NULL;
  if (strcmp(name, "follower-null-settings-driver") == 0) return teleop_follower_new(&kConfig, NULL, NULL) != NULL;
  if (strcmp(name, "follower-control-hz") == 0) {
    fs.control_hz = 0;
    return teleop_follower_new(&kConfig, &fs, &driver) != NULL;
  }
  if (strcmp(name, "follower-twin-cameras") == 0) {
    fs.cameras = kTwins;
    fs.camera_count = 2;
    return teleop_follower_new(&kConfig, &fs, &driver) != NULL;
  }
  if (strcmp(name, "follower-flat-camera") == 0) {
    fs.cameras = kFlat;
    fs.camera_count = 1;
    return teleop_follower_new(&kConfig, &fs, &driver) != NULL;
  }
  if (strcmp(name, "leader-null-source") == 0) return teleop_leader_new(&kConfig, &ls, NULL) != NULL;
  if (strcmp(name, "leader-null-settings") == 0) return teleop_leader_new(&kConfig, NULL, &source) != NULL;
  if (strcmp(name, "leader-null-all") == 0) return teleop_leader_new(NULL, NULL, NULL) != NULL;
  fprintf(stderr, "c_first_refusal: unknown case %s\n", name);
  exit(2);
}

static const struct {
  const char* name;
  const char* text; /* what standard error must hold */
} kCases[] = {
    {"follower-null-config", "teleop_follower_new: NULL argument: config"},
    {"follower-null-settings-driver", "teleop_follower_new: NULL argument: settings, driver"},
    {"follower-control-hz", "teleop_follower_new: config: control_hz is 0"},
    {"follower-twin-cameras", "camera label wrist is declared twice"},
    {"follower-flat-camera", "camera front is 64x0"},
    {"leader-null-source", "teleop_leader_new: NULL argument: source"},
    {"leader-null-settings", "teleop_leader_new: NULL argument: settings"},
    {"leader-null-all", "teleop_leader_new: NULL argument: config, settings, source"},
};

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: c_first_refusal CASE\n");
    return 2;
  }
  const char* expected = NULL;
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    if (strcmp(kCases[i].name, argv[1]) == 0) expected = kCases[i].text;
  }
  if (expected == NULL) {
    fprintf(stderr, "c_first_refusal: unknown case %s\n", argv[1]);
    return 2;
  }
  /* The library writes its lines to file descriptor 2: catch them in a file. */
  FILE* caught = tmpfile();
  const int saved = dup(2);
  if (caught == NULL || saved < 0 || dup2(fileno(caught), 2) < 0) {
    perror("c_first_refusal: redirecting standard error");
    return 1;
  }
  const int built = call(argv[1]);
  fflush(stderr);
  dup2(saved, 2);
  close(saved);

  char text[4096];
  rewind(caught);
  const size_t n = fread(text, 1, sizeof text - 1, caught);
  text[n] = '\0';
  fclose(caught);
  if (built) {
    fprintf(stderr, "%s: a record was built\n", argv[1]);
    return 1;
  }
  if (strstr(text, expected) == NULL || strstr(text, "[tarnwick] error: ") == NULL) {
    fprintf(stderr, "%s: standard error lacks an error line with \"%s\"; it held:\n%s\n", argv[1], expected, text);
    return 1;
  }
  printf("%s: refused and told: %s", argv[1], text);
  return 0;
}
