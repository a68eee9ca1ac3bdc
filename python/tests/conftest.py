import json
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def cases():
    return json.loads((ROOT / "tests" / "ffi" / "codec_cases.json").read_text(encoding="utf-8"))
