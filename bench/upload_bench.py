"""The measuring half of bench/upload_bench.sh, which starts the servers and passes their
addresses: `upload_bench.py WEXIL WORK ENDPOINT MODE [SERVER_URL]`. ENDPOINT is where the tools
under test send their requests; SERVER_URL (default ENDPOINT) is the S3 server itself, which
this script uses through boto3 to make buckets and count what arrived. MODE is "loopback" or
"latency" (ENDPOINT then is the delaying proxy in front of the server)."""
import os, statistics, subprocess, sys, time

import boto3

binary, work, endpoint, mode = sys.argv[1:5]
server_url = sys.argv[5] if len(sys.argv) > 5 else endpoint
runs, files, big_mib = int(os.environ["RUNS"]), int(os.environ["FILES"]), int(os.environ["BIG_MIB"])
region = "us-east-1"
grant = "uri=http://acs.amazonaws.com/groups/global/AllUsers"
env = dict(os.environ, AWS_ENDPOINT_URL=endpoint,
           AWS_ACCESS_KEY_ID=os.environ["BENCH_ACCESS_KEY_ID"],
           AWS_SECRET_ACCESS_KEY=os.environ["BENCH_SECRET_ACCESS_KEY"], AWS_DEFAULT_REGION=region, AWS_REGION=region,
           AWS_SHARED_CREDENTIALS_FILE="/nonexistent", AWS_CONFIG_FILE="/nonexistent",
           WEXIL_SLEEP_SCALE="0")
env.pop("AWS_PROFILE", None)
s3 = boto3.client("s3", endpoint_url=server_url, region_name=region,
                  aws_access_key_id=env["AWS_ACCESS_KEY_ID"],
                  aws_secret_access_key=env["AWS_SECRET_ACCESS_KEY"])


def write_project_file(path, name, parallel=None):
    """wexil.yml for project `name`; `parallel` adds the publish setting of that name."""
    with open(os.path.join(path, "wexil.yml"), "w") as f:
        f.write('domain: "bench.example.com"\nname: "%s"\nregion: "%s"\n'
                'exclude:\n  - "wexil\\\\.yml"\n' % (name, region))
        if parallel is not None:
            f.write("publish:\n  parallel: %d\n" % parallel)


def project(path, name, parallel=None):
    os.makedirs(path, exist_ok=True)
    write_project_file(path, name, parallel)
    s3.create_bucket(Bucket=name + "-bucket")


def count(bucket, prefix=""):
    n, kw = 0, {"Bucket": bucket, "Prefix": prefix}
    while True:
        page = s3.list_objects_v2(**kw)
        n += page.get("KeyCount", 0)
        if not page.get("IsTruncated"):
            return n
        kw["ContinuationToken"] = page["NextContinuationToken"]


def small_tree(path, n, start=0):
    """`n` files of 4 KiB of text below `path`, as d??/f????.html; returns their keys."""
    keys = []
    for i in range(start, start + n):
        key = "d%02d/f%04d.html" % (i % 20, i)
        os.makedirs(os.path.join(path, os.path.dirname(key)), exist_ok=True)
        with open(os.path.join(path, key), "wb") as f:
            f.write(os.urandom(2048).hex().encode())  # 4 KiB of text
        keys.append(key)
    return sorted(keys)


def big_file(path, mib):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(block)


def times(label, xs):
    return "    %-42s %7.3f s   runs: %s" % (label + ":", statistics.median(xs),
                                             " ".join("%.3f" % x for x in xs))


cpu = {}  # tool -> CPU seconds (user + system) of each run


def timed(cmd, cwd, expect_status=(0,), tool=None):
    """Wall time and peak RSS (KiB) of one command, through /usr/bin/time; its CPU time is
    kept under `tool`."""
    rss_file = os.path.join(work, "rss")
    t0 = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", "-o", rss_file] + cmd, cwd=cwd, env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    dt = time.perf_counter() - t0
    if p.returncode not in expect_status:
        sys.exit("%s failed (%d): %s %s" % (cmd[0], p.returncode, p.stdout.decode()[-500:],
                                            p.stderr.decode()[-500:]))
    with open(rss_file) as f:
        fields = f.read().split()[-3:]
    rss = int(fields[0])
    cpu.setdefault(tool or cmd[0], []).append(float(fields[1]) + float(fields[2]))
    return dt, rss, p


def wexil(cwd, tool):
    dt, rss, p = timed([binary, "deploy", "-skip-setup", "-silent"], cwd, expect_status=(1,),
                       tool=tool)
    if b"Failed getting distribution list" not in p.stdout:
        sys.exit("wexil ended otherwise than after its uploads: " + p.stdout.decode()[-500:])
    return dt, rss


def loopback():
    # ---- (a) 1,000 files of 4 KiB --------------------------------------------------------------
    small = os.path.join(work, "small")
    project(small, "small")
    keys = small_tree(small, files)

    curl_cfg = os.path.join(work, "curl.cfg")
    with open(curl_cfg, "w") as f:
        f.write('silent\nshow-error\nfail\noutput = "/dev/null"\n')
        f.write('aws-sigv4 = "aws:amz:%s:s3"\nuser = "%s:%s"\n' % (
            region, env["AWS_ACCESS_KEY_ID"], env["AWS_SECRET_ACCESS_KEY"]))
        f.write('header = "Content-Type: text/html"\nheader = "x-amz-grant-read: %s"\n' % grant)
        f.write('header = "Expect:"\n')  # no 100-continue round trip
        # curl signs no payload hash; S3 wants the header (this server does not check it).
        f.write('header = "x-amz-content-sha256: UNSIGNED-PAYLOAD"\n')
        for k in keys:
            f.write('upload-file = "%s"\nurl = "%s/small-bucket/curl/%s"\n' % (k, endpoint, k))
        # curl sends one request after another over one connection (no --parallel).

    w_times, c_times, a_times = [], [], []
    for r in range(runs):
        w_times.append(wexil(small, "wexil-a")[0])
        c_times.append(timed(["curl", "--config", curl_cfg], small, tool="curl-a")[0])
        a_times.append(timed(["aws", "s3", "cp", small, "s3://small-bucket/cli/", "--recursive",
                              "--exclude", "wexil.yml", "--grants", "read=" + grant,
                              "--only-show-errors"], small, tool="aws-a")[0])
    for prefix, what in (("d", "wexil"), ("curl/", "curl"), ("cli/", "aws-cli")):
        n = count("small-bucket", prefix)
        if n != files:
            sys.exit("%s stored %d of %d objects" % (what, n, files))

    w, c, a = (statistics.median(x) for x in (w_times, c_times, a_times))
    print("(a) %d files of 4 KiB, median of %d runs" % (files, runs))
    print("    wexil deploy -skip-setup (upload phase): %7.3f s   runs: %s" % (w, " ".join("%.3f" % x for x in w_times)))
    print("    curl keep-alive PUT loop:                %7.3f s   runs: %s" % (c, " ".join("%.3f" % x for x in c_times)))
    print("    aws s3 cp --recursive:                   %7.3f s   runs: %s" % (a, " ".join("%.3f" % x for x in a_times)))
    print("    wexil / curl    = %.3f   (target <= 1.10: %s)" % (w / c, "met" if w / c <= 1.10 else "NOT met"))
    print("    wexil / aws-cli = %.3f   (target <= 0.50: %s)" % (w / a, "met" if w / a <= 0.50 else "NOT met"))
    print("    CPU time (user+system), median: wexil %.3f s, curl %.3f s, aws-cli %.3f s" % tuple(
        statistics.median(cpu[t]) for t in ("wexil-a", "curl-a", "aws-a")))

    # ---- (b) one file of 1 GiB -----------------------------------------------------------------
    big = os.path.join(work, "big")
    project(big, "big")
    big_file(os.path.join(big, "big.bin"), big_mib)
    bw_times, bw_rss, ba_times = [], [], []
    for r in range(runs):
        dt, rss = wexil(big, "wexil-b")
        bw_times.append(dt)
        bw_rss.append(rss)
        ba_times.append(timed(["aws", "s3", "cp", os.path.join(big, "big.bin"),
                               "s3://big-bucket/cli-big.bin", "--only-show-errors"], big,
                              tool="aws-b")[0])
    size = s3.head_object(Bucket="big-bucket", Key="big.bin")["ContentLength"]
    if size != big_mib << 20:
        sys.exit("wexil stored %d bytes of %d" % (size, big_mib << 20))
    bw, ba = statistics.median(bw_times), statistics.median(ba_times)
    peak = max(bw_rss)
    print("(b) one file of %d MiB, median of %d runs" % (big_mib, runs))
    print("    wexil deploy -skip-setup: %7.3f s   runs: %s" % (bw, " ".join("%.3f" % x for x in bw_times)))
    print("    aws s3 cp:                %7.3f s   runs: %s" % (ba, " ".join("%.3f" % x for x in ba_times)))
    print("    wexil / aws-cli = %.3f" % (bw / ba))
    print("    CPU time (user+system), median: wexil %.3f s, aws-cli %.3f s" % tuple(
        statistics.median(cpu[t]) for t in ("wexil-b", "aws-b")))
    print("    wexil peak resident memory: %.1f MiB (max of runs: %s KiB)   (target <= 64 MiB: %s)" % (
        peak / 1024.0, " ".join(str(x) for x in bw_rss), "met" if peak <= 64 * 1024 else "NOT met"))


def latency():
    """Every request through the delaying proxy: what a real link's round trip costs."""
    # ---- (a) 1,000 files of 4 KiB: parallel 16 against the default and against aws-cli -----
    default_dir, parallel_dir = os.path.join(work, "lat-default"), os.path.join(work, "lat-par")
    project(default_dir, "latdef")
    project(parallel_dir, "latpar", parallel=16)
    small_tree(default_dir, files)
    small_tree(parallel_dir, files)
    d_times, p_times, a_times = [], [], []
    for r in range(runs):
        d_times.append(wexil(default_dir, "wexil-default")[0])
        p_times.append(wexil(parallel_dir, "wexil-parallel")[0])
        a_times.append(timed(["aws", "s3", "cp", default_dir, "s3://latdef-bucket/cli/",
                              "--recursive", "--exclude", "wexil.yml", "--grants",
                              "read=" + grant, "--only-show-errors"], default_dir,
                             tool="aws-a")[0])
    for bucket, prefix, what in (("latdef-bucket", "d", "wexil default"),
                                 ("latpar-bucket", "d", "wexil parallel 16"),
                                 ("latdef-bucket", "cli/", "aws-cli")):
        n = count(bucket, prefix)
        if n != files:
            sys.exit("%s stored %d of %d objects" % (what, n, files))
    d, p, a = (statistics.median(x) for x in (d_times, p_times, a_times))
    print("(a) %d files of 4 KiB through the delaying proxy, median of %d runs" % (files, runs))
    print(times("wexil default (one file at a time)", d_times))
    print(times("wexil publish: parallel: 16", p_times))
    print(times("aws s3 cp --recursive", a_times))
    print("    default / parallel 16 = %.2fx   (target >= 8x: %s)" % (
        d / p, "met" if d / p >= 8 else "NOT met"))
    print("    aws-cli / parallel 16 = %.2fx   (target > 1x, parallel 16 faster: %s)" % (
        a / p, "met" if a > p else "NOT met"))

    # ---- (b) peak memory: 1 GiB beside 999 small files, parallel 16 and the default ---------
    mixed = os.path.join(work, "lat-mixed")
    project(mixed, "latmix", parallel=16)
    small_tree(mixed, files - 1)
    big_file(os.path.join(mixed, "big.bin"), big_mib)
    peaks = {}
    for label, parallel in (("parallel 16", 16), ("default", None)):
        write_project_file(mixed, "latmix", parallel)
        dt, rss = wexil(mixed, "wexil-mixed-" + label)
        size = s3.head_object(Bucket="latmix-bucket", Key="big.bin")["ContentLength"]
        if size != big_mib << 20:
            sys.exit("wexil (%s) stored %d bytes of %d" % (label, size, big_mib << 20))
        peaks[label] = (dt, rss)
    print("(b) one file of %d MiB beside %d of 4 KiB through the delaying proxy, one run each" % (
        big_mib, files - 1))
    for label, limit in (("parallel 16", 64), ("default", 32)):
        dt, rss = peaks[label]
        print("    wexil %-12s %7.3f s, peak resident memory %.1f MiB   (target < %d MiB: %s)" % (
            label + ":", dt, rss / 1024.0, limit, "met" if rss < limit * 1024 else "NOT met"))


if mode == "latency":
    latency()
else:
    loopback()
