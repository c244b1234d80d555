"""A cold session of the server in a tree, for the xref81 scripts: no daemon,
a fresh home, and the tree's snapshot removed before and after, so every start
loads cold (the tree must be a scratch copy: the session writes into it)."""
import json, os, re, shutil, subprocess, tempfile, time

INITIALIZE = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                         "clientInfo": {"name": "xref81-bench", "version": "1"}}}


def start(binary, tree, stdout=subprocess.PIPE):
    home = tempfile.mkdtemp(prefix='xref81-home-')
    shutil.rmtree(os.path.join(tree, '.tessarin'), ignore_errors=True)
    env = dict(os.environ, TESSARIN_NO_DAEMON='1', TESSARIN_HOME=home, SPDLOG_LEVEL='info')
    p = subprocess.Popen([binary], cwd=tree, env=env, stdin=subprocess.PIPE, stdout=stdout,
                         stderr=subprocess.PIPE, text=True)
    p.home = home
    send(p, INITIALIZE)
    return p


def send(p, msg):
    p.stdin.write(json.dumps(msg) + '\n')
    p.stdin.flush()


def stop(p, tree):
    p.stdin.close()
    try:
        p.wait(timeout=20)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    shutil.rmtree(p.home, ignore_errors=True)
    shutil.rmtree(os.path.join(tree, '.tessarin'), ignore_errors=True)


CLK = os.sysconf('SC_CLK_TCK')
SPLIT = re.compile(r'load CPU: walk ([\d.]+) s, parse ([\d.]+) s, definitions ([\d.]+) s, '
                   r'references ([\d.]+) s, rest ([\d.]+) s, total ([\d.]+) s')


def proc_cpu(pid):
    with open(f'/proc/{pid}/stat') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK


def stat_at_split(binary, tree):
    """One cold load: the server's /proc stat fields (those after its name,
    so field 7 is its minor faults, 11 and 12 its user and system clock
    ticks) as the load logs its CPU split."""
    p = start(binary, tree, stdout=subprocess.DEVNULL)
    fields = None
    for line in p.stderr:
        if SPLIT.search(line):
            with open(f'/proc/{p.pid}/stat') as f:
                fields = f.read().rsplit(')', 1)[1].split()
            break
    stop(p, tree)
    if fields is None:
        raise RuntimeError(f'no CPU split from {tree}')
    return fields


def load_once(binary, tree):
    """One cold load: its wall and the process's CPU when the load logs its
    CPU split, and the split (walk, parse, definitions, references, rest, total)."""
    t0 = time.monotonic()
    p = start(binary, tree, stdout=subprocess.DEVNULL)
    split = None
    for line in p.stderr:
        m = SPLIT.search(line)
        if m:
            wall = time.monotonic() - t0
            cpu = proc_cpu(p.pid)
            split = [float(x) for x in m.groups()]
            break
    stop(p, tree)
    if split is None:
        raise RuntimeError(f'no CPU split from {tree}')
    return wall, cpu, split


def ctags_once(tree):
    """`ctags -R` in the tree: its wall and CPU."""
    fd, out = tempfile.mkstemp(prefix='xref81-tags-')
    os.close(fd)
    t0 = time.monotonic()
    p = subprocess.Popen(['ctags', '-R', '-f', out, '.'], cwd=tree, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    _, _, ru = os.wait4(p.pid, 0)
    wall = time.monotonic() - t0
    os.unlink(out)
    return wall, ru.ru_utime + ru.ru_stime


def cpu_set(text):
    """The CPUs a list as `taskset -c` takes it names ("0-7,12")."""
    cpus = set()
    for part in text.split(','):
        lo, _, hi = part.partition('-')
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def bench_args(args):
    """[--cpus LIST] BINARY[,BINARY...] ROUNDS TREE...: the CPU list (this
    process, and so what it starts, is moved onto it), the binaries made
    absolute, the rounds and the trees."""
    cpus = None
    if args[0] == '--cpus':
        cpus, args = args[1], args[2:]
        os.sched_setaffinity(0, cpu_set(cpus))
    return cpus, [os.path.abspath(b) for b in args[0].split(',')], int(args[1]), args[2:]


def child_of(pid):
    """The server perf started as its child."""
    for _ in range(200):
        for task in os.listdir(f'/proc/{pid}/task'):
            with open(f'/proc/{pid}/task/{task}/children') as f:
                kids = f.read().split()
            if kids:
                return int(kids[0])
        time.sleep(0.005)
    raise RuntimeError('perf started no server')


def recorded_load(binary, tree, scratch, perf_args, data_name):
    """A cold load under `perf record PERF_ARGS`, whose recording is turned
    off through its control fifo when the load logs its CPU split: what it
    holds is the load's, from the first instruction on, and none of what
    follows. Returns the data file and the server's CPU at the split (None:
    no split was logged)."""
    data, ctl, ack = (os.path.join(scratch, n) for n in (data_name, 'ctl', 'ack'))
    for fifo in (ctl, ack):
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
    ctl_fd, ack_fd = os.open(ctl, os.O_RDWR), os.open(ack, os.O_RDWR)
    home = tempfile.mkdtemp(prefix='xref81-home-')
    shutil.rmtree(os.path.join(tree, '.tessarin'), ignore_errors=True)
    env = dict(os.environ, TESSARIN_NO_DAEMON='1', TESSARIN_HOME=home, SPDLOG_LEVEL='info')
    p = subprocess.Popen(['perf', 'record', '-q', *perf_args, '--control', f'fifo:{ctl},{ack}', '-o', data, '--',
                          binary], cwd=tree, env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    p.home = home
    send(p, INITIALIZE)
    server = child_of(p.pid)
    cpu = None
    for line in p.stderr:
        if SPLIT.search(line):
            os.write(ctl_fd, b'disable\n')
            os.read(ack_fd, 16)
            cpu = proc_cpu(server)
            break
    stop(p, tree)
    os.close(ctl_fd)
    os.close(ack_fd)
    return data, cpu
