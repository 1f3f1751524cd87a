"""Pairing, bearer tokens, session end and operation cancel through the real binary."""

import re
import time

import pytest

from conftest import ALL_CAPABILITIES

BUILT_IN_ORIGIN = "https://app.quillforge.io"


def test_pair_returns_token_in_canonical_order(agent):
    resp = agent.request("POST", "/v1/pair", json_body={"code": agent.code(),
                                                         "capabilities": ["port.scan", "http.request"]})
    assert resp.status == 200
    body = resp.json()
    assert list(body) == ["token", "capabilities", "expiresAt"]
    assert re.fullmatch(r"[A-Za-z0-9_-]{43}", body["token"])
    assert body["capabilities"] == ["http.request", "port.scan"]
    expires = time.strptime(body["expiresAt"], "%Y-%m-%dT%H:%M:%SZ")
    assert abs(time.mktime(expires) - time.mktime(time.gmtime()) - 8 * 3600) < 60


@pytest.mark.parametrize("caps", [[], ["dns.lookup", "dns.lookup"], ["dns.lookup", "nope"], ["DNS.LOOKUP"]])
def test_bad_capability_lists(agent, caps):
    resp = agent.request("POST", "/v1/pair", json_body={"code": agent.code(), "capabilities": caps})
    assert resp.status == 400 and resp.error == "unsupported_capability"


def test_upper_case_code_pairs_and_a_spent_code_does_not(agent):
    code = agent.code()
    first = agent.request("POST", "/v1/pair", json_body={"code": code.upper(), "capabilities": ["dns.lookup"]})
    assert first.status == 200
    again = agent.request("POST", "/v1/pair", json_body={"code": code, "capabilities": ["dns.lookup"]})
    assert again.status == 401 and again.error == "pairing_invalid"
    # The next code is shown at once.
    agent.wait_for_line(lambda l: l.startswith("Pairing code: ") and not l.endswith(code))


@pytest.mark.parametrize("code", ["", "0" * 31, "0" * 33, "g" * 32, " " + "0" * 31])
def test_malformed_codes_are_invalid(agent, code):
    resp = agent.request("POST", "/v1/pair", json_body={"code": code, "capabilities": ["dns.lookup"]})
    assert resp.status == 401 and resp.error == "pairing_invalid"


def test_rate_limit_after_ten_failures(agent):
    for _ in range(10):
        resp = agent.request("POST", "/v1/pair", json_body={"code": "0" * 32, "capabilities": ["dns.lookup"]})
        assert resp.error == "pairing_invalid"
    resp = agent.request("POST", "/v1/pair", json_body={"code": agent.code(), "capabilities": ["dns.lookup"]})
    assert resp.status == 429 and resp.error == "pairing_rate_limited"


def test_thirty_third_session_is_busy_and_spends_the_code(agent):
    for _ in range(32):
        agent.pair(["asn.lookup"])
    code = agent.code()
    resp = agent.request("POST", "/v1/pair", json_body={"code": code, "capabilities": ["asn.lookup"]})
    assert resp.status == 429 and resp.error == "busy"
    agent.wait_for_line(lambda l: l.startswith("Pairing code: ") and not l.endswith(code))


@pytest.mark.parametrize("value", [
    "bearer {t}", "Bearer  {t}", "Bearer {t}x", "Bearer {short}", "Basic {t}", "Bearer\t{t}", "{t}",
    "Bearer " + "A" * 43,
])
def test_bearer_format_rules(agent, value):
    token = agent.pair(["dns.lookup"])
    header = value.format(t=token, short=token[:-1])
    resp = agent.request("DELETE", "/v1/session", headers={"Authorization": header})
    assert resp.status == 401 and resp.error == "unauthorized"


def test_missing_authorization_is_unauthorized(agent):
    resp = agent.request("DELETE", "/v1/session")
    assert resp.status == 401 and resp.error == "unauthorized"


def test_token_is_bound_to_its_origin(agent):
    token = agent.pair(["http.request"])
    resp = agent.request("DELETE", "/v1/session", token=token, origin=BUILT_IN_ORIGIN)
    assert resp.status == 403 and resp.error == "forbidden"
    assert resp.header("access-control-allow-origin") == BUILT_IN_ORIGIN


def test_capability_must_be_granted(agent):
    token = agent.pair(["dns.lookup"])
    resp = agent.request("POST", "/v1/http/cancel", token=token, json_body={"id": "0" * 32})
    assert resp.status == 403 and resp.error == "forbidden"


def test_token_check_comes_before_the_body(agent):
    resp = agent.request("POST", "/v1/http/cancel", body=b"{not json", content_type="text/plain")
    assert resp.status == 401


def test_session_delete_ends_the_token(agent):
    token = agent.pair(["http.request"])
    assert agent.request("DELETE", "/v1/session", token=token).status == 204
    resp = agent.request("POST", "/v1/http/cancel", token=token, json_body={"id": "0" * 32})
    assert resp.status == 401 and resp.error == "unauthorized"


@pytest.mark.parametrize("op_id,status", [
    ("0123456789abcdef0123456789ABCDEF", 204),
    ("01234567-89ab-cdef-0123-456789abcdef", 204),
    ("{01234567-89ab-cdef-0123-456789abcdef}", 204),
    ("urn:uuid:01234567-89ab-cdef-0123-456789abcdef", 204),
    ("01234567-89ab-cdef-0123-456789abcde", 400),
    ("not-a-uuid", 400),
])
def test_cancel_accepts_the_four_uuid_forms(agent, op_id, status):
    token = agent.pair(["http.request"])
    resp = agent.request("POST", "/v1/http/cancel", token=token, json_body={"id": op_id})
    assert resp.status == status
    if status == 204:
        assert resp.body == b""
    else:
        assert resp.error == "invalid_request"


def test_cancel_refuses_unknown_members(agent):
    token = agent.pair(["http.request"])
    resp = agent.request("POST", "/v1/http/cancel", token=token, json_body={"id": "0" * 32, "x": 1})
    assert resp.status == 400 and resp.error == "invalid_request"


def test_all_capabilities_pair(agent):
    resp = agent.request("POST", "/v1/pair", json_body={"code": agent.code(), "capabilities": ALL_CAPABILITIES})
    assert resp.status == 200 and resp.json()["capabilities"] == ALL_CAPABILITIES
