#!/usr/bin/env python3
"""Checks that the guide's page stands alone, as the host gets it in the release.

It must hold every screenshot the Markdown shows, inside it (data: addresses), load nothing
from anywhere else (no stylesheet, script, frame or media, no image or CSS url() outside it),
and say that it is Chinese (lang="zh-CN"), so that the browser picks Chinese fonts.

Usage: standalone-page.py PAGE.html GUIDE.md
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

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == 'html':
            self.lang = attrs.get('lang')
        if tag == 'img':
            self.images += 1
        if tag in LOADERS:
            self.outside.append('<%s>' % tag)
        for name in ADDRESSES:
            value = attrs.get(name)
            if value is not None and not value.startswith('data:'):
                self.outside.append('%s %s="%s"' % (tag, name, value[:80]))
        if 'url(' in (attrs.get('style') or ''):
            self.outside.extend(cssOutside(attrs['style']))

    handle_startendtag = handle_starttag


def cssOutside(css):
    return ['url(%s' % m[:80] for m in re.findall(r'url\(\s*([^)]*)', css)
            if not m.strip('\'" ').startswith('data:')]


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().split('\n\n')[-1])
    text = open(sys.argv[1], encoding='utf-8').read()
    markdown = open(sys.argv[2], encoding='utf-8').read()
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
    for fault in faults:
        print('guide page: ' + fault)
    if faults:
        sys.exit(1)
    print('guide page: stands alone, its %d screenshots inside, lang zh-CN' % pictures)


if __name__ == '__main__':
    main()
