"""Reads an HTML page and prints what the tests look at, as JSON: every element's id,
class and tag, the visible text, the scripts' text, and the inputs' name/value pairs."""
import json
import sys
from html.parser import HTMLParser


class Probe(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.ids, self.classes, self.tags, self.text, self.scripts, self.inputs = [], [], [], [], [], {}
        self.in_script = False
        self.runs = False
        self.inline, self.handlers = [], []
        self.title = ""
        self.in_title = False

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        self.tags.append(tag)
        self.handlers += [f"{tag}.{k}" for k in a if k.lower().startswith("on")]
        if "id" in a:
            self.ids.append(a["id"])
        if "class" in a:
            self.classes.append(a["class"])
        if tag == "input" and "name" in a:
            self.inputs[a["name"]] = a.get("value", "")
        if tag == "script":
            self.in_script = True
            self.scripts.append("")
            kind = (a.get("type") or "").strip().lower()
            self.runs = "src" not in a and kind in ("", "text/javascript", "module")
            if self.runs:
                self.inline.append("")
        if tag == "title":
            self.in_title = True

    def handle_endtag(self, tag):
        if tag == "script":
            self.in_script = False
        if tag == "title":
            self.in_title = False

    def handle_data(self, data):
        if self.in_script:
            self.scripts[-1] += data
            if self.runs:
                self.inline[-1] += data
        elif self.in_title:
            self.title += data
        else:
            self.text.append(data)


p = Probe()
p.feed(open(sys.argv[1], encoding="utf-8").read())
p.close()
print(json.dumps({"ids": p.ids, "classes": p.classes, "tags": p.tags, "text": "".join(p.text),
                  "scripts": p.scripts, "inline_scripts": p.inline, "handlers": p.handlers, "inputs": p.inputs, "title": p.title}))
