"""What RedisDict is beyond the interface it shares with SharedDict (that is
test_backends.py): the bytes it stores are a file's, so a file's dump loads
into a server and back; zorvik.open picks the class by the target; options
and names are checked; it pickles by URL and name; its expiry calls work
where the server expires hash fields and say so where it does not; a server
that goes away, hangs or restarts gives clear errors, and the object works
again once the server is back."""

import io
import os
import pickle
import re
import ssl
import subprocess
import sys
import threading
import time
import uuid

import pytest

redis = pytest.importorskip("redis")
from redis.backoff import NoBackoff  # noqa: E402
from redis.retry import Retry  # noqa: E402

import redis_servers  # noqa: E402
import zorvik  # noqa: E402
from zorvik import ABSENT, RedisDict, SharedDict, _upkeep, tools  # noqa: E402
from zorvik._shared import SERIALIZERS  # noqa: E402
from zorvik.redis_dict import dump_stream, transfer  # noqa: E402
from zorvik.redis_dict.targets import redact  # noqa: E402


def unique():
    return f"t-{uuid.uuid4().hex[:12]}"


@pytest.fixture
def standalone(redis_server):
    d = RedisDict(redis_server.url, unique())
    yield d
    if not d.closed:
        d.unlink()
        d.close()


def stored_entries(d):
    """{key bytes: (shard name, value bytes)} of a RedisDict, read raw."""
    client = d._server.client
    entries = {}
    for shard in d._shard_keys:
        for field, value in client.hgetall(shard).items():
            entries[field] = (shard, value)
    return entries


def file_entries(path):
    entries = {}
    _upkeep.entries(os.fspath(path), lambda hash_, key, value: entries.__setitem__(key, (hash_, value)))
    return entries


def zorvik_command(*arguments, stdin=None):
    return subprocess.run([sys.executable, "-m", "zorvik", *arguments], input=stdin, capture_output=True,
                          check=False)


def zorvik_output(*arguments, stdin=None):
    done = zorvik_command(*arguments, stdin=stdin)
    assert done.returncode == 0, done.stderr.decode()
    return done.stdout


# ---- the same bytes as a file ----------------------------------------------------------------


TWICE = "twice" * 2
ENTRIES = {
    # The last two keys' pickles differ from their key forms, which both sides store.
    "pickle": {"apple": {"price": 3}, 42: [1, 2.5, None], (1, "é"): b"raw", None: -7.5, b"k": "v" * 500,
               (TWICE, TWICE): 1, frozenset({"fig", "kiwi", "pear"}): 2},
    "json": {"apple": {"price": 3}, "list": [1, 2.5, None, True], "text": "ünïcode ✓", (1, ("t", 2)): 2},
    "msgpack": {"apple": {"price": 3}, 42: [1, b"raw", "text"], (1, ("t", 2)): 2},
}


@pytest.mark.parametrize("serializer, where", [("pickle", "redis_server"), ("pickle", "redis_cluster"),
                                               ("json", "redis_server"), ("msgpack", "redis_cluster")])
def test_a_files_dump_loads_into_a_server_and_back_as_stored(segment_dir, request, serializer, where):
    if serializer == "msgpack":
        pytest.importorskip("msgpack")
    url, name = request.getfixturevalue(where).url, unique()
    with SharedDict(segment_dir / "source", serializer=serializer) as source:
        source.update(ENTRIES[serializer])
    zorvik_output("load", url, "--name", name, stdin=zorvik_output("dump", str(segment_dir / "source")))
    keys, values = list(ENTRIES[serializer]), list(ENTRIES[serializer].values())
    with RedisDict(url, name, serializer=serializer) as d:
        try:
            assert d.get_many(keys) == values and len(d) == len(keys)
            assert dict(d.items()) == ENTRIES[serializer]  # tuple keys come back as tuples
            # Each entry in the shard its stored hash picks, as the file's bytes.
            stored = stored_entries(d)
            assert {key: value for key, (_, value) in stored.items()} == {
                key: value for key, (_, value) in file_entries(segment_dir / "source").items()}
            assert all(shard == d._shard_keys[hash_ % d.shards]
                       for key, (hash_, _) in file_entries(segment_dir / "source").items()
                       for shard in [stored[key][0]])
            # And back: the same entries, hashes and all, in a new file.
            named = [] if serializer == "pickle" else ["--serializer", serializer]  # pickles are recognised
            zorvik_output("load", str(segment_dir / "back"), stdin=zorvik_output("dump", url, "--name", name, *named))
            assert file_entries(segment_dir / "back") == file_entries(segment_dir / "source")
            with SharedDict(segment_dir / "back", serializer=serializer) as again:
                assert again.get_many(keys) == values
        finally:
            d.unlink()


@pytest.mark.parametrize("serializer", list(SERIALIZERS))
def test_every_serializer_a_file_takes_stores_the_files_bytes(segment_dir, serializer):
    """Every name of SharedDict's table, so that a serializer added there
    cannot be missed here."""
    if serializer not in ("pickle", "json"):  # the standard library's
        pytest.importorskip(serializer)
    from zorvik.redis_dict.codec import Codec

    entries = {"apple": {"price": 3, "tags": ["red"]}, 42: [1, 2.5, None], "é": "ü"}
    with SharedDict(segment_dir / "file", serializer=serializer) as file:
        file.update(entries)
    codec = Codec(serializer)
    assert file_entries(segment_dir / "file") == {
        codec.dumps_key(key): (codec.hash(key), codec.dumps(value)) for key, value in entries.items()}


def test_a_damaged_dump_is_refused_where_it_breaks(redis_server):
    out = io.BytesIO()
    writer = dump_stream.DumpWriter(out)
    starts = []  # where each entry's record starts
    for n in range(10):
        starts.append(out.tell())
        writer.entry(n, pickle.dumps(n, 5), pickle.dumps(-n, 5))
    writer.finish()
    whole = out.getvalue()
    flipped = starts[4] + 30  # a byte of entry 4's key
    damaged = [
        (b"not a dump at all" * 4, "does not start as a zorvik dump", 0),
        (whole[:starts[3] + 5], "ends inside", 3),
        (whole[:flipped] + bytes([whole[flipped] ^ 1]) + whole[flipped + 1:], "checksum of an entry", 4),
        (whole + b"x", "bytes follow the end record", 10),
    ]
    for data, message, loaded in damaged:
        name = unique()
        with pytest.raises(ValueError, match=message):
            transfer.load(redis_server.url, name, io.BytesIO(data))
        if loaded == 0:  # refused before the server was asked anything
            with pytest.raises(FileNotFoundError):
                RedisDict(redis_server.url, name, create=False)
            continue
        with RedisDict(redis_server.url, name) as d:
            assert dict(d) == {n: -n for n in range(loaded)}
            d.unlink()
    with pytest.raises(FileNotFoundError, match="no dictionary named 'absent'"):
        transfer.dump(redis_server.url, "absent", io.BytesIO())


def test_a_cache_dump_keeps_its_deadlines_on_a_server(redis_server, standalone, segment_dir):
    with SharedDict(segment_dir / "cache", max_entries=10) as cache:
        cache.set("soon", 1, ttl=100)
        cache["none"] = 2
        cache.set("passed", 3, ttl=0.01)
    time.sleep(0.05)
    dump = io.BytesIO()
    tools.dump(str(segment_dir / "cache"), dump)
    d = standalone
    if not d._has_expiry():  # refused before anything is stored
        with pytest.raises(NotImplementedError, match="needs hash field expiry"):
            transfer.load(redis_server.url, d.name, io.BytesIO(dump.getvalue()))
        assert len(d) == 0
        return
    assert transfer.load(redis_server.url, d.name, io.BytesIO(dump.getvalue())) == 2
    assert dict(d) == {"soon": 1, "none": 2}
    assert 50 < d.ttl("soon") <= 100 and d.ttl("none") is None


@pytest.mark.parametrize("arguments, message", [
    (["dump", "redis://127.0.0.1:1"], "name the dictionary on it with --name"),
    (["load", "FILE", "--name", "x"], "--name and --shards are for a dictionary on a server"),
    (["dump", "--json", "unix:///nowhere", "--name", "x"], "raw form only"),
    (["dump", "ftp://host/x", "--name", "x"], "unknown URL scheme 'ftp'"),
    (["dump", "unix:///nowhere/redis.sock", "--name", "x"], "cannot be reached"),
])
def test_the_command_line_refuses_what_does_not_fit_a_server(arguments, message):
    done = zorvik_command(*arguments)
    assert done.returncode == 1 and message in done.stderr.decode(), done.stderr


# ---- opening -----------------------------------------------------------------------------------


def test_open_picks_the_class_by_the_target(segment_dir, redis_server, redis_cluster):
    name = unique()
    cases = [
        (redis_server.url, RedisDict, 1),
        (redis_cluster.url, RedisDict, 16),
        (redis.Redis(unix_socket_path=str(redis_server.socket)), RedisDict, 1),
    ]
    for target, kind, shards in cases:
        with zorvik.open(target, name=name) as d:
            assert type(d) is kind and d.name == name and d.shards == shards
            d["k"] = target if isinstance(target, str) else "client"
            assert zorvik.open(target, name=name)["k"] == d["k"]
            d.unlink()
    with zorvik.open(segment_dir / "file") as d:
        assert type(d) is SharedDict
    with zorvik.open(str(segment_dir / "file"), capacity=1 << 24) as d:
        assert type(d) is SharedDict
    for call, error, message in [
        (lambda: zorvik.open(redis_server.url), TypeError, "needs name="),
        (lambda: zorvik.open(segment_dir / "file", name="x"), TypeError, "only for a dictionary on a server"),
        (lambda: zorvik.open("valkey://host/0", name="x"), ValueError, "unknown URL scheme 'valkey'"),
    ]:
        with pytest.raises(error, match=message):
            call()


@pytest.mark.parametrize("options, error, message", [
    (dict(name=""), ValueError, "non-empty str without braces"),
    (dict(name="a{b}"), ValueError, "without braces"),
    (dict(name=b"x"), TypeError, "name must be a str"),
    (dict(serializer="yaml"), ValueError, "unknown serializer 'yaml'"),
    (dict(serializer=pickle), TypeError, "serializer must be a str"),
    (dict(hash_function=3), TypeError, "hash_function must be callable or None"),
    (dict(shards=0), ValueError, "shards must be between 1 and 16384"),
    (dict(shards=2.0), TypeError, "shards must be an int"),
    (dict(create="yes"), TypeError, "create must be True, False or None"),
    (dict(timeout=0), ValueError, "timeout must be a number of seconds above 0"),
    (dict(timeout="5"), TypeError, "timeout must be a number of seconds or None"),
    (dict(retries=-1), ValueError, "retries must be an int of at least 0"),
    (dict(retries=1.5), TypeError, "retries must be an int"),
    (dict(target=3), TypeError, "a URL or a redis-py client"),
    (dict(target="/a/path"), ValueError, "is not a server's URL"),
])
def test_bad_options_are_refused(redis_server, options, error, message):
    target = options.pop("target", redis_server.url)
    name = options.pop("name", "never-made")
    with pytest.raises(error, match=message):
        RedisDict(target, name, **options)
    with pytest.raises(FileNotFoundError):
        RedisDict(redis_server.url, "never-made", create=False)


def test_what_the_first_opener_fixes_holds_for_every_other(redis_server):
    name = unique()
    with RedisDict(redis_server.url, name, create=True, shards=4) as d:
        d.update((n, n) for n in range(100))
        with pytest.raises(FileExistsError, match=f"{name!r} exists already"):
            RedisDict(redis_server.url, name, create=True)
        with pytest.raises(ValueError, match="has 4 shards, not the 8 asked for"):
            RedisDict(redis_server.url, name, shards=8)
        with RedisDict(redis_server.url, name, create=False) as again:
            assert again.shards == 4 and dict(again) == dict(d)  # found in the shards the first one used
        # An int's portable hash is the int: shard n % 4 holds a quarter each.
        assert [d._server.client.hlen(shard) for shard in d._shard_keys] == [25, 25, 25, 25]
        with pytest.raises(ValueError, match="decodes responses"):
            RedisDict(redis.Redis(unix_socket_path=str(redis_server.socket), decode_responses=True), name)
        d.unlink()
    with pytest.raises(FileNotFoundError, match=f"no dictionary named {name!r}"):
        RedisDict(redis_server.url, name, create=False)
    client = redis.Redis(unix_socket_path=str(redis_server.socket))
    for stored in (b"0", b"many", b"99999"):  # a record another program wrote
        client.hset(f"zorvik:{{{name}}}:info", "shards", stored)
        with pytest.raises(ValueError, match="holds no number of shards"):
            RedisDict(client, name)
    client.delete(f"zorvik:{{{name}}}:info")


def test_close_and_the_context_manager(redis_server):
    client = redis.Redis(unix_socket_path=str(redis_server.socket))
    d = RedisDict(client, unique())
    d["k"] = 1
    with d as same:
        assert same is d
    assert d.closed and repr(d) == f"RedisDict({redis_server.url!r}, {d.name!r}, closed)"
    d.close()  # again: nothing
    for operation in [lambda: d["k"], lambda: d.__setitem__("k", 2), lambda: len(d), lambda: iter(d),
                      lambda: d.keys(), lambda: d.pop("k"), lambda: d.popitem(), lambda: d.update(k=2),
                      lambda: d.increment("k"), lambda: d.get_many(["k"]), lambda: d.set_many({}),
                      lambda: d.stats(), lambda: d.__enter__(), lambda: pickle.dumps(d)]:
        with pytest.raises(ValueError, match="^operation on a closed RedisDict$"):
            operation()
    assert client.ping()  # a client passed in is the caller's to close
    with RedisDict(client, d.name) as again:
        assert again["k"] == 1  # the dictionary stays on the server
        again.unlink()



# ---- batches and commands ----------------------------------------------------------------------


def test_a_batch_raises_what_a_file_raises_for_its_first_bad_key(standalone, segment_dir):
    """A key that cannot be hashed before one that cannot be serialized:
    the first one's error, as key by key (every key's bytes are computed
    in one pass, its hashes in another, before anything is sent)."""
    keys = ["a", ["unhashable"], lambda: None, "b"]
    with SharedDict(segment_dir / "file") as file:
        for batch in (lambda d: d.get_many(keys), lambda d: d.contains_many(keys),
                      lambda d: d.set_many((key, 1) for key in keys), lambda d: d.update((key, 1) for key in keys)):
            errors = []
            for d in (file, standalone):
                with pytest.raises(Exception) as caught:
                    batch(d)
                errors.append((type(caught.value), str(caught.value)))
            assert errors[0] == errors[1] and "unhashable" in errors[1][1]
        assert dict(standalone) == dict(file) == {"a": 1}  # update stored the pair before the bad one


@pytest.mark.parametrize("arguments", [
    ("HMGET", b"zorvik:{n:0}", b"\x80\x05key", b""),
    ("HSET", "shard", "é ü", 0, -7, 2**70),
    ("SCRIPT LOAD", "return 1"),  # two words: two arguments
    (b"CLIENT SETNAME", "name"),
    ("SET", "k", 1.5, bytearray(b"ba"), memoryview(b"mv")),
    ("SET", "k", True),
    ("SET", "k", None),
    ("SET", "k", [1]),
    ("SET", "k", "\ud800"),
])
def test_commands_are_packed_as_redis_py_packs_them(arguments):
    """A client made from a URL packs its commands by a packer of ours: the
    same bytes as redis-py's, the same error for what cannot be sent."""
    from zorvik.redis_dict import server

    if not server._OWN_PACKER:
        pytest.skip("hiredis (or a redis-py that takes a connection's packer) is not installed: redis-py packs")
    client = server.Server("redis://127.0.0.1:1", timeout=1, retries=0).client  # connects on first use only
    ours = redis.connection.Connection(**client.connection_pool.connection_kwargs)
    theirs = redis.connection.Connection()

    def packed(connection):
        try:
            return b"".join(connection.pack_command(*arguments))
        except Exception as error:
            return type(error), str(error)

    assert isinstance(ours._command_packer, server.CommandPacker)
    assert packed(ours) == packed(theirs)


# ---- pickling --------------------------------------------------------------------------------


def _append_in_worker(d, n):
    d[n] = os.getpid()
    return d.name


def test_pickled_dictionaries_reconnect_in_pool_workers(redis_server, redis_cluster):
    import multiprocessing

    dictionaries = [RedisDict(redis_server.url, unique(), hash_function=abs),
                    RedisDict(redis.Redis(unix_socket_path=str(redis_server.socket)), unique()),
                    RedisDict(redis.cluster.RedisCluster.from_url(redis_cluster.url.replace("+cluster", "")),
                              unique(), serializer="json")]
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        for d in dictionaries:
            assert set(pool.starmap(_append_in_worker, [(d, n) for n in range(-5, 5)])) == {d.name}
            assert sorted(d) == list(range(-5, 5))  # found: every worker hashed and serialized alike
    for d in dictionaries:
        d.unlink()
        d.close()



@pytest.fixture(scope="module")
def tls_server(tmp_path_factory):
    redis_servers.programs() or pytest.skip("redis-server is not installed")
    try:
        server = redis_servers.tls(tmp_path_factory.mktemp("tls"))
    except redis_servers.TlsUnavailable as error:
        pytest.skip(str(error))
    yield server
    server.stop()


def test_a_server_over_tls(tls_server):
    """rediss:// with the certificate authority named in the URL's query, as
    redis-py reads it; a client passed in, and both pickled, reconnect
    trusting the same authority; without it the server is refused, saying
    why."""
    name = unique()
    client = redis.Redis(host="127.0.0.1", port=tls_server.port, ssl=True, ssl_ca_certs=str(tls_server.ca),
                         ssl_cert_reqs=ssl.CERT_REQUIRED, retry=Retry(NoBackoff(), 0))
    with zorvik.open(tls_server.url, name=name) as d, RedisDict(client, name) as passed:
        d["k"] = {"v": 1}
        for same in (d, passed, pickle.loads(pickle.dumps(d)), pickle.loads(pickle.dumps(passed))):
            assert same.get_many(["k", "absent"]) == [{"v": 1}, None] and same.url.startswith("rediss://")
            if same is not d and same is not passed:
                same.close()
        d.unlink()
    with pytest.raises(ConnectionError, match="cannot be reached .*certificate verify failed"):
        RedisDict(tls_server.url.partition("?")[0], name, retries=0)

@pytest.mark.parametrize("url, shown", [
    ("redis://host:6379/0", "redis://host:6379/0"),
    ("redis://user:secret@host:6379", "redis://user:***@host:6379"),
    ("rediss://:secret@host", "rediss://:***@host"),
    ("unix:///run/redis.sock?db=2&password=secret", "unix:///run/redis.sock?db=2&password=***"),
])
def test_passwords_are_never_shown(url, shown):
    assert redact(url) == shown


# ---- expiry ----------------------------------------------------------------------------------


def test_expiry(standalone):
    """Checked arguments everywhere; deadlines where the server has hash
    field expiry, and a clear error where it does not."""
    d = standalone
    d["k"] = 1
    for ttl, error in [(0, ValueError), (-1, ValueError), (float("inf"), ValueError), (2.0**47, ValueError),
                       ("5", TypeError), (True, TypeError)]:
        for call in (lambda ttl=ttl: d.set("k", 2, ttl=ttl), lambda ttl=ttl: d.expire("k", ttl)):
            with pytest.raises(error, match="ttl must be"):
                call()
    assert d["k"] == 1 and d.ttl("k") is None
    if not d._has_expiry():
        assert d.ttl("k") is None and d.set("n", 2) is None and d.touch("k")
        for call in (lambda: d.set("k", 1, ttl=10), lambda: d.expire("k", 10), lambda: d.expire("k", None)):
            with pytest.raises(NotImplementedError, match="needs hash field expiry .*Redis has from 7.4"):
                call()
        assert dict(d) == {"k": 1, "n": 2}
        pytest.skip(f"the server ({redis_servers.programs()[0]}) has no hash field expiry (Redis 7.4 and later)")
    d.set("t", "v", ttl=100)
    assert 50 < d.ttl("t") <= 100 and d.ttl("k") is None  # (leaving a stall of the machine room)
    d["t"] = "w"  # a store without ttl leaves no deadline, as on a file
    assert d.ttl("t") is None
    assert d.expire("t", 50) and 25 < d.ttl("t") <= 50
    assert d.expire("t", None) and d.ttl("t") is None
    assert not d.expire("absent", 5) and d.touch("t") and not d.touch("absent")
    with pytest.raises(KeyError):
        d.ttl("absent")
    d.set("gone", 1, ttl=0.001)
    d.expire("t", 0.001)
    time.sleep(0.05)  # both deadlines are behind: the keys are absent to every read
    reads = [lambda: "gone" in d, lambda: d.get("gone"), lambda: d.get_many(["gone", "t"]),
             lambda: d.contains_many(["gone", "t"]), lambda: sorted(d), lambda: d.pop("gone", None),
             lambda: d.setdefault("t", "new")]
    assert [read() for read in reads] == [False, None, [None, None], [False, False], ["k"], None, "new"]


# ---- faults -----------------------------------------------------------------------------------


@pytest.fixture
def own_server(tmp_path):
    """A server of this test's own, which it may stop, pause and start."""
    redis_servers.programs() or pytest.skip("redis-server is not installed")
    server = redis_servers.standalone(tmp_path / "own")
    yield server
    server.resume() if server.process.poll() is None else None
    server.stop()


OPERATIONS = [
    ("get", lambda d: d["k"]),
    ("set", lambda d: d.__setitem__("k", 2)),
    ("pop", lambda d: d.pop("k", None)),
    ("increment", lambda d: d.increment("n")),
    ("iterate", lambda d: list(d)),
    ("get_many", lambda d: d.get_many(["k", "n"])),
    ("delete_many", lambda d: d.delete_many(["x"])),
    ("len", len),
]


def test_a_server_that_goes_away_gives_errors_that_name_it(own_server):
    d = RedisDict(own_server.url, unique(), timeout=0.5, retries=1)
    d["k"] = 1
    own_server.stop()
    for name, operation in OPERATIONS:
        with pytest.raises(ConnectionError, match=f"server at {own_server.url} cannot be reached") as caught:
            operation(d)
        assert "nothing was done" in str(caught.value), name
    own_server.start()  # the same object works again
    d["k"] = 1
    assert [operation(d) for _, operation in OPERATIONS][:4] == [1, None, 2, 1]
    own_server.pause()
    try:
        for write, operation in [(False, lambda: d.get("k")), (True, lambda: d.__setitem__("k", 5))]:
            with pytest.raises(TimeoutError, match=f"server at {own_server.url} did not answer within 0.5 s") \
                    as caught:
                operation()
            assert ("may or may not have been done" in str(caught.value)) == write
    finally:
        own_server.resume()
    assert d.get("k") in (None, 5)  # the store sent to the paused server may have run
    d.close()


def test_a_cluster_node_that_goes_away(tmp_path):
    redis_servers.programs() or pytest.skip("redis-server is not installed")
    cluster = redis_servers.Cluster(tmp_path / "cluster", persistence=True).start()
    try:
        d = RedisDict(cluster.url, unique(), timeout=1, retries=1)
        d.update((n, n) for n in range(200))
        victim = cluster.nodes[1]
        on_victim = [n for n in range(200)
                     if d._server.client.get_node_from_key(d._locate(n)[0]).port == victim.port]
        victim.stop()
        for operation in (lambda: d[on_victim[0]], lambda: d.increment(on_victim[1]), lambda: len(d)):
            with pytest.raises(ConnectionError, match=f"Redis server at {re.escape(cluster.url)} cannot be reached"):
                operation()
        # Once the others have judged the node failed, the Cluster refuses
        # every slot (CLUSTERDOWN), the other nodes' too.
        cluster.nodes[0].wait_until(lambda client: b"cluster_state:fail" in client.execute_command("CLUSTER", "INFO"))
        elsewhere = next(n for n in range(200) if n not in on_victim)
        with pytest.raises(ConnectionError, match=f"Redis Cluster at {re.escape(cluster.url)} is unavailable"):
            d[elsewhere]
        victim.start()
        cluster.wait_until_whole()
        assert dict(d) == {n: n for n in range(200)}  # the same object, and the node's shards, back
        d.close()
    finally:
        cluster.stop()


def test_scripts_are_sent_again_to_a_server_that_lost_them(standalone):
    d = standalone
    d.update((n, n) for n in range(10))
    for step in [lambda: d.pop(1), lambda: d.setdefault(20, 20), lambda: d.compare_and_set(2, 2, ABSENT),
                 lambda: d.delete_many([3, 4]), lambda: d.contains_many([5, 3])]:
        d._server.client.script_flush()
        step()
    assert len(d) == 7 and d.contains_many([1, 2, 3, 4, 20]) == [False, False, False, False, True]
    d._server.client.script_flush()
    assert d.popitem() and len(d) == 6


def count_up(d, counts, stop):
    while not stop.is_set():
        try:
            d.increment("counter")
            counts["returned"] += 1
        except (ConnectionError, TimeoutError):
            counts["failed"] += 1


def wait_for(condition, what):
    # A guard against a hang, never a check of speed.
    deadline = time.monotonic() + 60
    while not condition():
        assert time.monotonic() < deadline, f"still waiting for {what}"
        time.sleep(0.005)


def test_a_restart_loses_no_increment_that_returned(tmp_path):
    """With persistence on (every write on the disk before its reply), a
    server stopped and started again while two threads increment: every
    increment that returned is counted, and only those that raised may be
    missing."""
    redis_servers.programs() or pytest.skip("redis-server is not installed")
    server = redis_servers.standalone(tmp_path / "durable", persistence=True)
    counts = [{"returned": 0, "failed": 0} for _ in range(2)]
    stop = threading.Event()

    def total(what):
        return sum(c[what] for c in counts)

    threads = []
    try:
        d = RedisDict(server.url, unique(), timeout=2, retries=0)
        threads = [threading.Thread(target=count_up, args=(d, c, stop)) for c in counts]
        for thread in threads:
            thread.start()
        wait_for(lambda: total("returned") >= 200, "increments before the stop")
        server.stop()
        wait_for(lambda: total("failed") >= 2, "increments to fail while the server is stopped")
        server.start()
        restarted = total("returned")
        wait_for(lambda: total("returned") >= restarted + 200, "increments after the start")
        stop.set()
        for thread in threads:
            thread.join()
        server.stop()
        server.start()  # what the count is, read from the disk
        assert total("returned") <= d["counter"] <= total("returned") + total("failed")
        d.close()
    finally:
        stop.set()
        for thread in threads:
            thread.join()
        server.stop()
