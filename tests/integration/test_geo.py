"""Geospatial indexes: GEOADD, GEOPOS, GEODIST, GEOHASH and the area
searches (GEOSEARCH, GEOSEARCHSTORE, GEORADIUS and its forms), checked
against positions and haversine distances computed here."""

import math
import random

import pytest

from toka import TokaError

SYNTAX = TokaError("ERR syntax error")
NOT_FLOAT = TokaError("ERR value is not a valid float")
WRONGTYPE = TokaError("WRONGTYPE Operation against a key holding the wrong kind of value")
BAD_UNIT = TokaError("ERR unsupported unit provided. please use m, km, ft, mi")
NO_MEMBER = TokaError("ERR could not decode requested zset member")
STORE_WITH = TokaError("ERR STORE option in GEORADIUS is not compatible with WITHDIST, WITHHASH and "
                       "WITHCOORDS options")

LAT_LIMIT = 85.05112878
EARTH_RADIUS = 6372797.560856
UNITS = {"m": 1, "km": 1000, "ft": 0.3048, "mi": 1609.34}


@pytest.fixture
def c(server):
    with server.client() as client:
        yield client


@pytest.fixture(params=["ziplist", "skiplist"])
def enc(request, c):
    """Runs a test with indexes in each sorted-set encoding."""
    if request.param == "skiplist":
        c.call("CONFIG", "SET", "zset-max-ziplist-entries", "0")
    else:
        c.call("CONFIG", "SET", "zset-max-ziplist-entries", "100000")
    return request.param


def cell(lon, lat):
    """The 52-bit cell number of a position: latitude bits on the even
    positions, longitude bits on the odd ones."""
    lat_off = min(int((lat + LAT_LIMIT) / (2 * LAT_LIMIT) * (1 << 26)), (1 << 26) - 1)
    lon_off = min(int((lon + 180) / 360 * (1 << 26)), (1 << 26) - 1)
    bits = 0
    for i in range(26):
        bits |= ((lat_off >> i) & 1) << (2 * i)
        bits |= ((lon_off >> i) & 1) << (2 * i + 1)
    return bits


def haversine(lon1, lat1, lon2, lat2):
    r = 0.017453292519943295
    u = math.sin((lat2 - lat1) * r / 2)
    v = math.sin((lon2 - lon1) * r / 2)
    a = u * u + math.cos(lat1 * r) * math.cos(lat2 * r) * v * v
    return 2 * EARTH_RADIUS * math.asin(math.sqrt(min(a, 1.0)))


def text_hash(lon, lat):
    """The 11-character text form over latitudes -90..90."""
    alphabet = "0123456789bcdefghjkmnpqrstuvwxyz"
    lat_off = min(int((lat + 90) / 180 * (1 << 26)), (1 << 26) - 1)
    lon_off = min(int((lon + 180) / 360 * (1 << 26)), (1 << 26) - 1)
    bits = 0
    for i in range(26):
        bits |= ((lat_off >> i) & 1) << (2 * i)
        bits |= ((lon_off >> i) & 1) << (2 * i + 1)
    return "".join(alphabet[(bits >> (52 - (i + 1) * 5)) & 31] for i in range(10)) + "0"


def positions(c, key, members):
    return {m: tuple(float(x) for x in p) for m, p in zip(members, c.call("GEOPOS", key, *members))}


# -- GEOADD, GEOPOS, GEOHASH, GEODIST --------------------------------------------

POINTS = [(13.361389, 38.115556, "Palermo"), (15.087269, 37.502669, "Catania"),
          (-180, -LAT_LIMIT, "corner-sw"), (180, LAT_LIMIT, "corner-ne"), (0, 0, "origin")]


def test_geoadd_stores_the_cell_and_pos_returns_its_centre(c, enc):
    args = [x for lon, lat, name in POINTS for x in (lon, lat, name)]
    assert c.call("GEOADD", "k", *args) == len(POINTS)
    assert c.call("OBJECT", "ENCODING", "k") == enc.encode()
    for lon, lat, name in POINTS:
        assert float(c.call("ZSCORE", "k", name)) == cell(lon, lat)
    got = positions(c, "k", [p[2] for p in POINTS])
    for lon, lat, name in POINTS:
        assert haversine(lon, lat, *got[name]) < 1.0, name
    assert c.call("GEOPOS", "k", "Palermo", "nobody")[1] is None
    assert c.call("GEOPOS", "missing", "a", "b") == [None, None]

    hashes = c.call("GEOHASH", "k", "Palermo", "Catania", "nobody")
    assert hashes[2] is None
    for h, name in zip(hashes, ("Palermo", "Catania")):
        assert h.decode() == text_hash(*got[name])
        assert len(h) == 11 and h.endswith(b"0")
    assert c.call("GEOHASH", "missing", "a") == [None]


def test_geoadd_options(c):
    assert c.call("GEOADD", "k", 10, 10, "a", 20, 20, "b") == 2
    score_a = c.call("ZSCORE", "k", "a")
    # XX: only updates; NX: only adds; CH: counts changed members too.
    assert c.call("GEOADD", "k", "XX", 11, 11, "a", 30, 30, "c") == 0
    assert c.call("ZSCORE", "k", "c") is None
    assert c.call("ZSCORE", "k", "a") != score_a
    assert c.call("GEOADD", "k", "nx", 12, 12, "a", 30, 30, "c") == 1
    assert float(c.call("ZSCORE", "k", "a")) == cell(11, 11)
    assert c.call("GEOADD", "k", "CH", 13, 13, "a", 20, 20, "b", 40, 40, "d") == 2
    assert c.call("GEOADD", "k", "XX", "CH", 14, 14, "a") == 1
    assert c.call("ZCARD", "k") == 4


@pytest.mark.parametrize("args, err", [
    ((181, 0, "m"), TokaError("ERR invalid longitude,latitude pair 181.000000,0.000000")),
    ((0, 85.06, "m"), TokaError("ERR invalid longitude,latitude pair 0.000000,85.060000")),
    ((-180.5, -86, "m"), TokaError("ERR invalid longitude,latitude pair -180.500000,-86.000000")),
    (("abc", 0, "m"), NOT_FLOAT),
    ((0, "nan", "m"), NOT_FLOAT),
    (("NX", "XX", 1, 1, "m"), SYNTAX),
    (("CH", 1, 1), SYNTAX),
    ((1, 1, "m", 2), SYNTAX),
    ((1, 1, "m", 2, 2), SYNTAX),
    # every triple is checked before any is added
    ((1, 1, "m", 200, 1, "n"), TokaError("ERR invalid longitude,latitude pair 200.000000,1.000000")),
])
def test_geoadd_errors_change_nothing(c, args, err):
    assert c.execute("GEOADD", "k", *args) == err
    assert c.call("EXISTS", "k") == 0


def test_geoadd_arity_and_wrong_type(c):
    assert c.execute("GEOADD", "k", 1, 1).code == "ERR"
    c.call("SET", "s", "x")
    for cmd in (("GEOADD", "s", 1, 1, "m"), ("GEOPOS", "s", "m"), ("GEOHASH", "s", "m"), ("GEODIST", "s", "a", "b"),
                ("GEOSEARCH", "s", "FROMLONLAT", 0, 0, "BYRADIUS", 1, "km"),
                ("GEORADIUS", "s", 0, 0, 1, "km"), ("GEORADIUSBYMEMBER", "s", "a", 1, "km"),
                ("GEOSEARCHSTORE", "d", "s", "FROMLONLAT", 0, 0, "BYRADIUS", 1, "km")):
        assert c.execute(*cmd) == WRONGTYPE, cmd
    assert c.call("EXISTS", "d") == 0


def test_geodist_units_and_misses(c):
    c.call("GEOADD", "k", 13.361389, 38.115556, "Palermo", 15.087269, 37.502669, "Catania")
    pos = positions(c, "k", ["Palermo", "Catania"])
    metres = haversine(*pos["Palermo"], *pos["Catania"])
    assert abs(metres - 166274) < 50  # about 166 km apart
    for unit, factor in UNITS.items():
        got = c.call("GEODIST", "k", "Palermo", "Catania", unit)
        assert got == b"%.4f" % (metres / factor), unit
    assert c.call("GEODIST", "k", "Palermo", "Catania") == b"%.4f" % metres
    assert c.call("GEODIST", "k", "Palermo", "Palermo") == b"0.0000"
    assert c.execute("GEODIST", "k", "Palermo", "Catania", "KM") == BAD_UNIT
    assert c.execute("GEODIST", "k", "Palermo", "Catania", "km", "x") == SYNTAX
    assert c.call("GEODIST", "k", "Palermo", "nobody") is None
    assert c.call("GEODIST", "missing", "a", "b") is None


# -- Searches -----------------------------------------------------------------------

def random_points(rng, n):
    """Clusters where searches are interesting: an ordinary region, both
    sides of the 180th meridian, and near the edge of the grid."""
    pts = []
    for i in range(n):
        kind = i % 4
        if kind == 0 or kind == 1:
            lon, lat = rng.uniform(10, 20), rng.uniform(35, 45)
        elif kind == 2:
            lon, lat = rng.uniform(178, 180) * rng.choice((-1, 1)), rng.uniform(-20, -10)
        else:
            lon, lat = rng.uniform(-180, 180), rng.uniform(80, LAT_LIMIT)
        pts.append((lon, lat, "p%d" % i))
    return pts


@pytest.fixture
def index(c, enc):
    rng = random.Random(1234)
    pts = random_points(rng, 400)
    c.call("GEOADD", "k", *[x for p in pts for x in p])
    pos = positions(c, "k", [p[2] for p in pts])
    return pos


SEARCHES = [
    # centre lon, lat, shape, sizes, unit
    (15, 40, "radius", (200,), "km"),
    (15, 40, "radius", (50,), "mi"),
    (12.5, 37, "radius", (900000,), "ft"),
    (179.9, -15, "radius", (300,), "km"),    # across the 180th meridian
    (-179.5, -12, "radius", (150,), "km"),
    (0, 84, "radius", (600,), "km"),         # near the top of the grid
    (60, 83, "radius", (2000,), "km"),
    (15, 40, "radius", (0,), "m"),
    (15, 40, "radius", (30000,), "km"),      # the whole earth
    (15, 40, "box", (400, 400), "km"),
    (14, 36, "box", (600, 150), "km"),
    (179.95, -15, "box", (500, 800), "km"),
    (100, 84.5, "box", (3000, 200), "km"),
    (15, 40, "box", (1, 1), "m"),
]


def model(pos, lon, lat, shape, sizes, unit):
    """{member: distance in metres} of the members the search must find;
    members within a millimetre of the shape's edge go into `unsure`."""
    f = UNITS[unit]
    found, unsure = {}, set()
    for m, (x, y) in pos.items():
        d = haversine(lon, lat, x, y)
        if shape == "radius":
            margin = d - sizes[0] * f
        else:
            ns = haversine(x, y, x, lat) - sizes[1] * f / 2
            ew = haversine(x, y, lon, y) - sizes[0] * f / 2
            margin = max(ns, ew)
        if abs(margin) < 1e-3:
            unsure.add(m)
        elif margin < 0:
            found[m] = d
    return found, unsure


def check_search(reply, expect, unsure, f):
    got = {}
    for item in reply:
        member, dist = item[0].decode(), float(item[1])
        assert member not in got, "reported twice: " + member
        got[member] = dist
    assert set(got) - unsure == set(expect) - unsure
    for m, d in got.items():
        if m in expect:
            assert abs(d - expect[m] / f) < 1e-3 + 1e-9 * d, m
    dists = [float(item[1]) for item in reply]
    assert dists == sorted(dists)


@pytest.mark.parametrize("lon, lat, shape, sizes, unit", SEARCHES)
def test_search_matches_haversine_model(c, index, lon, lat, shape, sizes, unit):
    expect, unsure = model(index, lon, lat, shape, sizes, unit)
    by = ("BYRADIUS", sizes[0], unit) if shape == "radius" else ("BYBOX", sizes[0], sizes[1], unit)
    reply = c.call("GEOSEARCH", "k", "FROMLONLAT", lon, lat, *by, "WITHDIST", "ASC")
    check_search(reply, expect, unsure, UNITS[unit])
    if shape == "radius":
        for cmd in ("GEORADIUS", "GEORADIUS_RO"):
            reply = c.call(cmd, "k", lon, lat, sizes[0], unit, "WITHDIST", "ASC")
            check_search(reply, expect, unsure, UNITS[unit])


def test_search_from_member(c, index):
    member = "p4"
    lon, lat = index[member]
    expect, unsure = model(index, lon, lat, "radius", (300,), "km")
    assert member in expect
    check_search(c.call("GEOSEARCH", "k", "FROMMEMBER", member, "BYRADIUS", 300, "km", "WITHDIST", "ASC"),
                 expect, unsure, 1000)
    check_search(c.call("GEORADIUSBYMEMBER", "k", member, 300, "km", "WITHDIST", "ASC"), expect, unsure, 1000)
    check_search(c.call("GEORADIUSBYMEMBER_RO", "k", member, 300, "km", "WITHDIST", "ASC"), expect, unsure, 1000)
    assert c.execute("GEORADIUSBYMEMBER", "k", "nobody", 1, "km") == NO_MEMBER
    assert c.execute("GEOSEARCH", "k", "FROMMEMBER", "nobody", "BYRADIUS", 1, "km") == NO_MEMBER
    # a member of a plain sorted set whose score is no cell
    c.call("ZADD", "k", -5, "bad")
    assert c.execute("GEOSEARCH", "k", "FROMMEMBER", "bad", "BYRADIUS", 1, "km") == NO_MEMBER
    assert c.call("GEOPOS", "k", "bad") == [None]


def test_count_any_and_order(c, index):
    expect, _ = model(index, 15, 40, "radius", (300,), "km")
    nearest = sorted(expect, key=expect.get)
    assert len(nearest) > 10
    base = ("GEOSEARCH", "k", "FROMLONLAT", 15, 40, "BYRADIUS", 300, "km")
    assert [m.decode() for m in c.call(*base, "COUNT", 5)] == nearest[:5]
    assert [m.decode() for m in c.call(*base, "COUNT", 5, "DESC")] == nearest[::-1][:5]
    assert [m.decode() for m in c.call(*base, "DESC")] == nearest[::-1]
    assert [m.decode() for m in c.call(*base, "COUNT", 100000, "ASC")] == nearest
    assert sorted(m.decode() for m in c.call(*base)) == sorted(nearest)
    anyof = [m.decode() for m in c.call(*base, "COUNT", 3, "ANY")]
    assert len(anyof) == 3 and set(anyof) <= set(nearest)
    ordered = [m.decode() for m in c.call(*base, "COUNT", 3, "ANY", "ASC")]
    assert len(ordered) == 3 and set(ordered) <= set(nearest)
    assert ordered == sorted(ordered, key=expect.get)
    # GEORADIUS k 15 37 200 km WITHDIST ASC COUNT 1: only the nearest
    one = c.call("GEORADIUS", "k", 15, 40, 300, "km", "WITHDIST", "ASC", "COUNT", 1)
    assert len(one) == 1 and one[0][0].decode() == nearest[0]


def test_with_options_shape_the_reply(c):
    c.call("GEOADD", "k", 13.361389, 38.115556, "Palermo")
    pos = positions(c, "k", ["Palermo"])["Palermo"]
    score = int(float(c.call("ZSCORE", "k", "Palermo")))
    d = haversine(15, 37, *pos) / 1000
    base = ("GEOSEARCH", "k", "FROMLONLAT", 15, 37, "BYRADIUS", 200, "km")
    assert c.call(*base) == [b"Palermo"]
    # always member, distance, hash, coordinates, whatever the order asked
    [item] = c.call(*base, "WITHCOORD", "WITHHASH", "WITHDIST")
    assert item[0] == b"Palermo"
    assert item[1] == b"%.4f" % d
    assert item[2] == score
    assert [float(x) for x in item[3]] == list(pos)
    [item] = c.call(*base, "withcoord")
    assert item[0] == b"Palermo" and [float(x) for x in item[1]] == list(pos)
    assert c.call("GEOSEARCH", "k", "FROMLONLAT", -100, 0, "BYRADIUS", 1, "km") == []
    assert c.call("GEOSEARCH", "missing", "FROMLONLAT", 0, 0, "BYRADIUS", 1, "km") == []
    assert c.call("GEOSEARCH", "missing", "FROMMEMBER", "x", "BYRADIUS", 1, "km") == []
    assert c.call("GEORADIUSBYMEMBER", "missing", "x", 1, "km") == []


GS = ("GEOSEARCH", "k")
GR = ("GEORADIUS", "k", 15, 37)


@pytest.mark.parametrize("args, err", [
    (GS + ("BYRADIUS", 10, "km", "ASC", "WITHDIST"),
     TokaError("ERR exactly one of FROMMEMBER or FROMLONLAT can be specified for GEOSEARCH")),
    (GS + ("FROMLONLAT", 1, 1, "DESC", "WITHHASH"), TokaError("ERR exactly one of BYRADIUS and BYBOX can be specified for GEOSEARCH")),
    (GS + ("FROMMEMBER", "a", "FROMLONLAT", 1, 1, "BYRADIUS", 1, "km"), SYNTAX),
    (GS + ("FROMLONLAT", 1, 1, "BYRADIUS", 1, "km", "BYBOX", 1, 1, "km"), SYNTAX),
    (GS + ("FROMLONLAT", 1, 1, "BYRADIUS", 1), SYNTAX),
    (GS + ("FROMLONLAT", 1, 1, "BYRADIUS", 1, "km", "STORE", "d"), SYNTAX),
    (GS + ("FROMLONLAT", 1, 1, "BYRADIUS", 1, "km", "STOREDIST"), SYNTAX),
    (GS + ("FROMLONLAT", 1, 1, "BYRADIUS", 1, "km", "bogus"), SYNTAX),
    (GS + ("FROMLONLAT", 1, 1, "BYRADIUS", 1, "km", "COUNT"), SYNTAX),
    (GS + ("FROMLONLAT", 200, 1, "BYRADIUS", 1, "km"),
     TokaError("ERR invalid longitude,latitude pair 200.000000,1.000000")),
    (GS + ("FROMLONLAT", 1, 1, "BYRADIUS", "x", "km"), TokaError("ERR need numeric radius")),
    (GS + ("FROMLONLAT", 1, 1, "BYRADIUS", -1, "km"), TokaError("ERR radius cannot be negative")),
    (GS + ("FROMLONLAT", 1, 1, "BYRADIUS", 1, "yd"), BAD_UNIT),
    (GS + ("FROMLONLAT", 1, 1, "BYBOX", "x", 1, "km"), TokaError("ERR need numeric width")),
    (GS + ("FROMLONLAT", 1, 1, "BYBOX", 1, "x", "km"), TokaError("ERR need numeric height")),
    (GS + ("FROMLONLAT", 1, 1, "BYBOX", 1, -1, "km"), TokaError("ERR height or width cannot be negative")),
    (GS + ("FROMLONLAT", 1, 1, "BYBOX", 1, 1, "Km"), BAD_UNIT),
    (GS + ("FROMLONLAT", 1, 1, "BYRADIUS", 1, "km", "ANY"), TokaError("ERR the ANY argument requires COUNT argument")),
    (GS + ("FROMLONLAT", 1, 1, "BYRADIUS", 1, "km", "COUNT", 0), TokaError("ERR COUNT must be > 0")),
    (GS + ("FROMLONLAT", 1, 1, "BYRADIUS", 1, "km", "COUNT", "x"),
     TokaError("ERR value is not an integer or out of range")),
    (GR + (200, "km", "STORE", "d", "WITHDIST"), STORE_WITH),
    (GR + (200, "km", "STOREDIST", "d", "WITHHASH"), STORE_WITH),
    (("GEORADIUS_RO", "k", 15, 37, 200, "km", "STORE", "d"), SYNTAX),
    (("GEORADIUSBYMEMBER_RO", "k", "a", 200, "km", "STOREDIST", "d"), SYNTAX),
    (GR + (200, "km", "FROMLONLAT", 1, 1), SYNTAX),
    (GR + ("x", "km"), TokaError("ERR need numeric radius")),
    (GR + (1, "KM"), BAD_UNIT),
    (("GEORADIUS", "k", 15, 99, 1, "km"), TokaError("ERR invalid longitude,latitude pair 15.000000,99.000000")),
    (("GEOSEARCHSTORE", "d", "k", "FROMLONLAT", 1, 1, "BYRADIUS", 1, "km", "WITHCOORD"), STORE_WITH),
    (("GEOSEARCHSTORE", "d", "k", "FROMLONLAT", 1, 1, "BYRADIUS", 1, "km", "STORE", "e"), SYNTAX),
])
def test_search_errors(c, args, err):
    c.call("GEOADD", "k", 15, 37, "a")
    c.call("SET", "d", "untouched")
    assert c.execute(*args) == err
    # a refused store leaves its destination alone, missing source or not
    assert c.call("GET", "d") == b"untouched"
    c.call("DEL", "k")
    if err != NO_MEMBER:
        assert c.execute(*args) == err
    assert c.call("GET", "d") == b"untouched"


def test_store_forms(c, index):
    expect, unsure = model(index, 15, 40, "radius", (250,), "km")
    expect = {m: d for m, d in expect.items() if m not in unsure}
    c.call("SET", "d", "old", "EX", 1000)

    assert c.call("GEORADIUS", "k", 15, 40, 250, "km", "STORE", "d") == len(expect)
    assert c.call("TYPE", "d") == "zset"
    assert c.call("TTL", "d") == -1
    stored = dict(zip(*[iter(c.call("ZRANGE", "d", 0, -1, "WITHSCORES"))] * 2))
    assert {m.decode() for m in stored} == set(expect)
    for m, s in stored.items():
        assert s == c.call("ZSCORE", "k", m)

    assert c.call("GEOSEARCHSTORE", "d2", "k", "FROMLONLAT", 15, 40, "BYRADIUS", 250, "km", "STOREDIST") == \
        len(expect)
    for m, d in expect.items():
        assert abs(float(c.call("ZSCORE", "d2", m)) - d / 1000) < 1e-6
    assert c.call("GEORADIUSBYMEMBER", "k", "p0", 10000, "km", "STOREDIST", "d3", "COUNT", 2) == 2
    assert c.call("ZRANGE", "d3", 0, 0, "WITHSCORES") == [b"p0", b"0"]

    # COUNT limits what is stored; the nearest are kept
    assert c.call("GEOSEARCHSTORE", "d4", "k", "FROMLONLAT", 15, 40, "BYRADIUS", 250, "km", "COUNT", 3) == 3
    nearest = sorted(expect, key=expect.get)[:3]
    assert sorted(m.decode() for m in c.call("ZRANGE", "d4", 0, -1)) == sorted(nearest)

    # nothing found, or no source: the destination goes
    assert c.call("GEOSEARCHSTORE", "d", "k", "FROMLONLAT", -100, 0, "BYRADIUS", 1, "m") == 0
    assert c.call("EXISTS", "d") == 0
    assert c.call("GEORADIUS", "missing", 0, 0, 1, "km", "STORE", "d2") == 0
    assert c.call("EXISTS", "d2") == 0
    # the destination may be the source
    assert c.call("GEOSEARCHSTORE", "k", "k", "FROMLONLAT", 15, 40, "BYRADIUS", 250, "km") == len(expect)
    assert c.call("ZCARD", "k") == len(expect)


def test_store_result_encoding_follows_the_limits(c):
    c.call("CONFIG", "SET", "zset-max-ziplist-entries", "10")
    args = []
    for i in range(20):
        args += [10 + i * 0.001, 10, "m%d" % i]
    c.call("GEOADD", "k", *args)
    assert c.call("OBJECT", "ENCODING", "k") == b"skiplist"
    base = ("GEOSEARCHSTORE", "d", "k", "FROMLONLAT", 10, 10, "BYRADIUS", 100, "km")
    assert c.call(*base, "COUNT", 5) == 5
    assert c.call("OBJECT", "ENCODING", "d") == b"ziplist"
    assert c.call(*base) == 20
    assert c.call("OBJECT", "ENCODING", "d") == b"skiplist"


def test_store_events(server, c):
    c.call("CONFIG", "SET", "notify-keyspace-events", "KEA")
    c.call("GEOADD", "k", 15, 37, "a")
    with server.client() as sub:
        sub.call("PSUBSCRIBE", "__keyspace@0__:*")
        c.call("GEOSEARCHSTORE", "d", "k", "FROMLONLAT", 15, 37, "BYRADIUS", 1, "km")
        c.call("GEORADIUS", "k", 15, 37, 1, "km", "STORE", "d")
        c.call("GEORADIUS", "k", 0, 0, 1, "km", "STORE", "d")
        events = [sub.read_reply()[3] for _ in range(3)]
    assert events == [b"geosearchstore", b"georadiusstore", b"del"]
