#!/usr/bin/env python3
"""Checks that the guide's page stands alone, as the host gets it in the release.

It must hold every screenshot the Markdown shows, inside it (data: addresses), load nothing
from anywhere else (no stylesheet, script, frame or media, no image or CSS url() outside it),
say that it is Chinese (lang="zh-CN"), so that the browser picks Chinese fonts, name the
program's version (project() in CMakeLists.txt) in its title block, and every link to a part
of the page must lead to an element of the page.

Usage: standalone-page.py PAGE.html GUIDE.md CMAKELISTS.txt
"""
import html.parser
import re
import sys

LOADERS = {'link', 'script', 'iframe', 'frame', 'object', 'embed', 'audio', 'video', 'source'}
ADDRESSES = ('src', 'srcset', 'poster', 'data', 'background')


class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.lang = None
        self.images = 0
        self.outside = []
        self.ids = set()
        self.anchors = []
        self.inHeader = False
        self.header = ''

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == 'html':
            self.lang = attrs.get('lang')
        if tag == 'img':
            self.images += 1
        if 'id' in attrs:
            self.ids.add(attrs['id'])
        if tag == 'header':
            self.inHeader = True
        if tag == 'a' and (attrs.get('href') or '').startswith('#'):
            self.anchors.append(attrs['href'][1:])
        if tag in LOADERS:
            self.outside.append('<%s>' % tag)
        for name in ADDRESSES:
            value = attrs.get(name)
            if value is not None and not value.startswith('data:'):
                self.outside.append('%s %s="%s"' % (tag, name, value[:80]))
        if 'url(' in (attrs.get('style') or ''):
            self.outside.extend(cssOutside(attrs['style']))

    handle_startendtag = handle_starttag

    def handle_endtag(self, tag):
        if tag == 'header':
            self.inHeader = False

    def handle_data(self, data):
        if self.inHeader:
            self.header += data


def cssOutside(css):
    return ['url(%s' % m[:80] for m in re.findall(r'url\(\s*([^)]*)', css)
            if not m.strip('\'" ').startswith('data:')]


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__.strip().split('\n\n')[-1])
    text = open(sys.argv[1], encoding='utf-8').read()
    markdown = open(sys.argv[2], encoding='utf-8').read()
    version = re.search(r'^project\(tavelo VERSION ([0-9.]+)', open(sys.argv[3]).read(), re.M)[1]
    pictures = len(re.findall(r'!\[[^\]]*\]\(images/[^)]+\)', markdown))
    page = Page()
    page.feed(text)
    for css in re.findall(r'<style[^>]*>(.*?)</style>', text, re.S):
        page.outside.extend(cssOutside(css))
    faults = []
    if pictures == 0:
        faults.append('the Markdown shows no screenshot; the check would prove nothing')
    if page.images != pictures:
        faults.append('%d screenshots in the Markdown, %d images in the page' % (pictures, page.images))
    faults += ['loads from elsewhere: ' + o for o in page.outside]
    if page.lang != 'zh-CN':
        faults.append('lang is %r, not zh-CN' % page.lang)
    if not re.search(r'Tavelo %s(?![0-9.])' % re.escape(version), page.header):
        faults.append('the title block does not name version %s: %r' % (version, page.header.strip()))
    faults += ['a link leads nowhere: #%s' % a for a in sorted(set(page.anchors) - page.ids)]
    for fault in faults:
        print('guide page: ' + fault)
    if faults:
        sys.exit(1)
    print('guide page: stands alone, its %d screenshots inside, lang zh-CN, version %s, '
          'its %d links inside it lead somewhere' % (pictures, version, len(page.anchors)))


if __name__ == '__main__':
    main()
