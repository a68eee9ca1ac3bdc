"""Wrong input to the generated classes: a TypeError or ValueError that names
the callable, the argument (and the field inside it) and what it takes,
raised before the library is called and without keeping a reference; and
settings the library cannot run with, refused with the library's own error."""

import uuid

import pytest

import tarnwick_teleop as tt
from tarnwick_teleop import _callbacks, _settings
from tarnwick_teleop.sim import SimArm, SimOperator


def config(name, **overrides):
    fields = dict(meeting_id="args-" + uuid.uuid4().hex[:8], token="", name=name, signaling_base_url="",
                  robot_id="sim-arm", loopback=True)
    fields.update(overrides)
    return tt.SessionConfig(**fields)


def follower(settings=None, cfg=None):
    return tt.FollowerHandle(cfg or config("robot"), settings or tt.follower_settings(), SimArm())


@pytest.fixture(scope="module")
def handles(tmp_path_factory):
    made = {
        "robot": follower(),
        "pilot": tt.LeaderHandle(config("pilot"), tt.leader_settings(), SimOperator(SimArm().pose())),
        "rec": tt.RecorderHandle(config("rec"), tt.recorder_settings(tmp_path_factory.mktemp("rec"))),
    }
    yield made
    for h in made.values():
        h.close()


U32 = "an int from 0 to 4294967295"
U64 = "an int from 0 to 18446744073709551615"

# (case, call, exception type, the error's text)
CASES = [
    # Scalars: ctypes said "argument 2: TypeError: wrong type", or wrapped an
    # out-of-range integer without a word.
    ("a text for an integer", lambda h: h["rec"].run("fast", 1), TypeError,
     f"RecorderHandle.run: argument 'hz' expects {U32}, got str 'fast'"),
    ("a negative integer", lambda h: h["rec"].run(-5, 1), ValueError,
     f"RecorderHandle.run: argument 'hz' expects {U32}, got int -5"),
    ("a float for an integer", lambda h: h["rec"].run(1.5, 1), TypeError,
     f"RecorderHandle.run: argument 'hz' expects {U32}, got float 1.5"),
    ("a text for a time", lambda h: h["robot"].tick("now"), TypeError,
     f"FollowerHandle.tick: argument 'now_us' expects {U64}, got str 'now'"),
    ("a time beyond 64 bits", lambda h: h["robot"].tick(2 ** 64), ValueError,
     f"FollowerHandle.tick: argument 'now_us' expects {U64}, got int 18446744073709551616"),
    ("a text for the deadman", lambda h: h["pilot"].hold_deadman("no"), TypeError,
     "LeaderHandle.hold_deadman: argument 'held' expects a bool, got str 'no'"),
    ("a text for a timeout", lambda h: h["pilot"].claim_control("1"), TypeError,
     "LeaderHandle.claim_control: argument 'timeout_s' expects a float, got str '1'"),
    # Texts: "'int' object has no attribute 'encode'".
    ("an integer for a text", lambda h: h["pilot"].request_episode(1, "x", None), TypeError,
     "LeaderHandle.request_episode: argument 'action' expects a str, got int 1"),
    ("a text for an optional bool", lambda h: h["pilot"].request_episode("start", "x", "yes"), TypeError,
     "LeaderHandle.request_episode: argument 'success' expects a bool or None, got str 'yes'"),
    # Fields of records: "required argument is not an integer", no field.
    ("a text for a field", lambda h: follower(tt.follower_settings(control_hz="fast")), TypeError,
     f"FollowerHandle.new: argument 'settings.control_hz' expects {U32}, got str 'fast'"),
    ("a negative field", lambda h: follower(tt.follower_settings(control_hz=-1)), ValueError,
     f"FollowerHandle.new: argument 'settings.control_hz' expects {U32}, got int -1"),
    ("a nested field", lambda h: follower(tt.follower_settings(safety=_settings.safety(slew="x"))), TypeError,
     "FollowerHandle.new: argument 'settings.safety.slew' expects a float, got str 'x'"),
    ("a map's value", lambda h: follower(tt.follower_settings(safety=_settings.safety(slew_per_joint={"j0": None}))),
     TypeError, "FollowerHandle.new: argument \"settings.safety.slew_per_joint['j0']\" expects a float, got NoneType"),
    ("an enumeration's name", lambda h: follower(tt.follower_settings(safety=_settings.safety(on_starvation="Hold"))),
     TypeError, "FollowerHandle.new: argument 'settings.safety.on_starvation' expects a FailsafeActionFfi "
                "(FailsafeActionFfi.Hold, FailsafeActionFfi.TorqueOff), got str 'Hold'"),
    ("an enumeration's number out of range",
     lambda h: follower(tt.follower_settings(safety=_settings.safety(on_starvation=7))), ValueError,
     "FollowerHandle.new: argument 'settings.safety.on_starvation' expects a FailsafeActionFfi"),
    ("an item of a list", lambda h: follower(tt.follower_settings(cameras=[1])), TypeError,
     "FollowerHandle.new: argument 'settings.cameras[0]' expects a CameraSpecFfi, got int 1"),
    ("a text for a record", lambda h: follower(tt.follower_settings(), "config"), TypeError,
     "FollowerHandle.new: argument 'config' expects a SessionConfig, got str 'config'"),
    ("a field of the session", lambda h: follower(cfg=config("robot", meeting_id=7)), TypeError,
     "FollowerHandle.new: argument 'config.meeting_id' expects a str, got int 7"),
]


@pytest.mark.parametrize("case,call,kind,text", CASES, ids=[c[0] for c in CASES])
def test_wrong_input_names_the_argument_and_what_it_takes(handles, case, call, kind, text):
    before = len(_callbacks.registry)
    with pytest.raises(kind) as raised:
        call(handles)
    assert type(raised.value) is kind
    assert str(raised.value).startswith(text), str(raised.value)
    # Refused before the library: nothing adopted stays, and every handle
    # still answers (its reference for the call went back).
    assert len(_callbacks.registry) == before
    assert handles["rec"].state() == tt.RecorderStateFfi.Idle


def test_right_input_of_the_other_accepted_types_still_goes_through(handles):
    # True and 0 as ctypes takes them (the ints 1 and 0, a bool), an int for
    # a float: each call reaches the library, which answers as it does
    # before connect.
    for call in (lambda: handles["rec"].run(True, 1), lambda: handles["pilot"].hold_deadman(0),
                 lambda: handles["pilot"].claim_control(0)):
        try:
            call()
        except tt.TeleopError as e:
            assert "connect" in str(e)


# Settings the library cannot run with, refused by the library in its own
# words, naming the value.
REFUSED = [
    ("a control rate of 0", lambda h: follower(tt.follower_settings(control_hz=0)),
     "Config", "control_hz is 0"),
    ("an episode action other than start and end", lambda h: h["pilot"].request_episode("begin", "pick", None),
     "Config", 'episode action "begin" is not one of "start" and "end"'),
    ("an episode action in capitals", lambda h: h["pilot"].request_episode("START", "pick", None),
     "Config", 'episode action "START"'),
]


@pytest.mark.parametrize("case,call,kind,text", REFUSED, ids=[c[0] for c in REFUSED])
def test_settings_the_library_cannot_run_with_are_refused(handles, case, call, kind, text):
    with pytest.raises(tt.TeleopError) as refused:
        call(handles)
    assert refused.value.kind == kind and refused.value.msg.startswith(text), refused.value
