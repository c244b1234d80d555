# Universal Ctags' tags of one file, for the oracles that set the index's
# symbols against them: its JSON lines read one by one, a line that does
# not decode skipped.
import json, subprocess


def file_tags(path, language, fields, cwd=None):
    r = subprocess.run(["ctags", "--output-format=json", f"--fields={fields}", f"--language-force={language}",
                        "-f", "-", path], cwd=cwd, capture_output=True, text=True, errors="replace")
    for line in r.stdout.splitlines():
        try:
            t = json.loads(line)
        except ValueError:
            continue
        if t.get("_type") == "tag":
            yield t
