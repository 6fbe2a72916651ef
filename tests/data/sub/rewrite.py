#!/usr/bin/env python3
"""Layouts of other writers, made from ffmpeg's SubRip or written out."""

srt = open("basic.srt", "rb").read()
text = srt.decode("utf-8")
open("bom_utf8.srt", "wb").write(b"\xef\xbb\xbf" + srt)
open("utf16le.srt", "wb").write(b"\xff\xfe" + text.encode("utf-16-le"))
open("utf16be.srt", "wb").write(b"\xfe\xff" + text.encode("utf-16-be"))
open("lf.srt", "wb").write(srt.replace(b"\r\n", b"\n"))
open("cr.srt", "wb").write(srt.replace(b"\r\n", b"\n").replace(b"\n", b"\r"))
open("cp1252.srt", "wb").write(
    "1\r\n00:00:01,000 --> 00:00:02,000\r\nCaf\u00e9 cr\u00e8me \u20ac\r\n\r\n"
    "2\r\n00:00:03,000 --> 00:00:04,000\r\nna\u00efve\r\n\r\n".encode("cp1252"))
# Cues out of order and overlapping, a cue without a number, minutes:seconds
# times, a blank line inside a text, NUL padding.
open("overlap.srt", "wb").write(
    b"1\n00:00:05,000 --> 00:00:07,000\nlate\n\n"
    b"2\n00:00:01,000 --> 00:00:03,000\nearly\n\n"
    b"3\n00:00:02,000 --> 00:00:04,000\noverlaps\n\n")
open("odd.srt", "wb").write(
    b"00:01,000 --> 00:02,000\nno number\n\n"
    b"2\n00:00:03.000 --> 00:00:04,000\nfirst\n\nafter blank\n\n"
    b"3\n00:00:05,000 --> 00:00:06,000\npadded\x00\x00\n\n")
open("basic.sub", "wb").write(b"{1}{1}25\r\n{25}{50}Hello|World\r\n{100}{150}{y:i}Italic\r\n{150}{175}{c:$0000FF}Red|{y:b}Bold\r\n")
open("basic.mpsub", "wb").write(
    b"TITLE=Test\nAUTHOR=Someone\nFORMAT=TIME\n\n1 2\nOne\n\n1 2\nTwo\nlines\n\n1 2\nThree\n")
open("basic.subviewer", "wb").write(
    b"[INFORMATION]\r\n[TITLE]Test\r\n[END INFORMATION]\r\n[SUBTITLE]\r\n"
    b"00:00:01.00,00:00:02.50\r\nOne[br]Two\r\n\r\n"
    b"00:00:41.00,00:00:44.40\r\nLate\r\n\r\n")
open("lf.subviewer", "wb").write(
    b"[INFORMATION]\n[END INFORMATION]\n00:00:01.00,00:00:02.00\nA\n\n00:00:03.00,00:00:04.00\nB\n")
open("basic.vtt", "wb").write(b"WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nHello\n")
open("utf32.srt", "wb").write(b"\xff\xfe\x00\x00" + "1\n00:00:01,000 --> 00:00:02,000\nx\n".encode("utf-32-le"))
open("basic.smi", "wb").write(
    b"<SAMI>\r\n<HEAD>\r\n<STYLE TYPE=\"text/css\">\r\n<!--\r\nP { margin-left: 8pt; }\r\n"
    b".ENUSCC { Name: English; lang: en-US; }\r\n-->\r\n</STYLE>\r\n</HEAD>\r\n<BODY>\r\n"
    b"<SYNC Start=1000><P Class=ENUSCC>Hello<br>World\r\n"
    b"<SYNC Start=3000><P Class=ENUSCC>&nbsp;\r\n"
    b"<SYNC Start=4000><P Class=ENUSCC>Bye <!-- note -->now\r\n"
    b"<SYNC Start=6000><P Class=ENUSCC>&nbsp;\r\n"
    b"</BODY>\r\n</SAMI>\r\n")
open("two_lang.smi", "wb").write(
    b"<SAMI>\n<HEAD>\n<STYLE TYPE=\"text/css\">\n<!--\n"
    b".ENCC { Name: English; lang: en-US; }\n.FRCC { Name: French; lang: fr-FR; }\n"
    b".KRCC { Name: Korean; lang: ko-KR; }\n-->\n</STYLE>\n</HEAD>\n<BODY>\n"
    b"<SYNC Start=500><P Class=ENCC>Hi\n<SYNC Start=500><P Class=FRCC>Salut\n"
    b"<SYNC Start=700><P Class=KRCC>\xec\x95\x88\xeb\x85\x95\n"
    b"<SYNC Start=2000><P Class=ENCC>&nbsp;\n<SYNC Start=2000><P Class=FRCC>&nbsp;\n"
    b"<SYNC Start=2500><P Class=KRCC>&nbsp;\n</BODY>\n</SAMI>\n")
ttml = open("basic.ttml", "rb").read()
open("quoted.ttml", "wb").write(ttml.replace(b'"', b"'"))
open("nested.ttml", "wb").write(
    b'<?xml version="1.0" encoding="UTF-8"?>\n'
    b'<tt xmlns="http://www.w3.org/ns/ttml" xmlns:ttp="http://www.w3.org/ns/ttml#parameter" '
    b'ttp:frameRate="25" ttp:tickRate="10000000" xml:lang="fr">\n'
    b'<head><metadata><smpte:data>AAAA</smpte:data></metadata></head>\n'
    b'<body xml:lang="fr"><div xml:lang="fr">\n'
    b'<p begin="00:00:01:00" end="00:00:02:12"><span>Un <span>deux</span></span><br/>trois</p>\n'
    b'<p begin="3s" end="3500ms">offset</p>\n'
    b'<p begin="40000000t" end="0.1h">ticks\nline</p>\n'
    b'<p begin="00:00:05.500" end="00:00:06">clock</p>\n'
    b'</div></body></tt>\n')
open("styles.ass", "wb").write(
    b"[Script Info]\r\nScriptType: v4.00+\r\n\r\n[V4+ Styles]\r\n"
    b"Format: Name, Fontname, Fontsize\r\nStyle: Default,Arial,20\r\n\r\n"
    b"[Fonts]\r\nfontname: x.ttf\r\nDialogue: 0,0:00:09.00,0:00:10.00,Default,,0,0,0,,not an event\r\n\r\n"
    b"[Graphics]\r\nlogo.png\r\nM8PNG:8F]Dialogue: 0,0:00:09.00\r\n\r\n"
    b"[Events]\r\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\r\n"
    b"Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,{\\an8}Top\\Nline\r\n"
    b"Comment: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,comment\r\n"
    b"Dialogue: 0,0:00:01.50,0:00:03.00,Default,,0,0,0,,Hello, with, commas\r\n"
    b" Dialogue: 0,0:00:05.00,0:00:06.00,Default,,0,0,0,,leading space\r\n"
    b"Dialogue: 0,0:00:07.00,0:00:08.00,Default,,0,0,0,,last")
# One stream per language: xml:lang on tt, div and p, nested divs, a div
# whose begin the times inside count from, an empty div.
open("langs.ttml", "wb").write(
    b'<?xml version="1.0" encoding="UTF-8"?>\n'
    b'<tt xmlns="http://www.w3.org/ns/ttml" xml:lang="en-US">\n<head/>\n<body>\n'
    b'<div xml:lang="fr"/>\n'
    b'<div><p begin="1s" end="2s">One</p><p xml:lang="de" begin="1s" end="2s">Eins</p></div>\n'
    b'<div xml:lang="FR-ca"><p begin="1s" end="2s">Un</p>\n'
    b'  <div xml:lang="es" begin="10s"><p begin="1s" end="2s">Once</p></div>\n'
    b'  <p begin="3s" end="4s">Trois</p></div>\n'
    b'<div><p begin="3s" end="4s">Three</p></div>\n'
    b'</body></tt>\n')
# EBU-TT style: prefixed element names, SMPTE time codes at 29.97 fps with
# dropped frame numbers.
open("ebu.ttml", "wb").write(
    b'<?xml version="1.0" encoding="UTF-8"?>\n'
    b'<tt:tt xmlns:tt="http://www.w3.org/ns/ttml" xmlns:ttp="http://www.w3.org/ns/ttml#parameter" '
    b'ttp:timeBase="smpte" ttp:frameRate="30" ttp:frameRateMultiplier="1000 1001" ttp:dropMode="dropNTSC" '
    b'xml:lang="de">\n<tt:head><tt:styling/></tt:head>\n<tt:body><tt:div>\n'
    b'<tt:p begin="00:00:01:00" end="00:01:00:02"><tt:span>Hallo</tt:span><tt:br/>Welt</tt:p>\n'
    b'<tt:p begin="00:10:00:00" end="00:10:01:00">Zehn</tt:p>\n'
    b'</tt:div></tt:body></tt:tt>\n')
# Central and Eastern European code pages (passed through as 8-bit text).
open("cp1250.srt", "wb").write(
    "1\r\n00:00:01,000 --> 00:00:02,000\r\nP\u0159\u00edli\u0161 \u017elu\u0165ou\u010dk\u00fd k\u016f\u0148\r\n\r\n"
    "2\r\n00:00:03,000 --> 00:00:04,000\r\nZa\u017c\u00f3\u0142\u0107 g\u0119\u015bl\u0105 ja\u017a\u0144\r\n\r\n".encode("cp1250"))
open("cp1251.srt", "wb").write(
    "1\r\n00:00:01,000 --> 00:00:02,000\r\n\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440\r\n\r\n"
    "2\r\n00:00:03,000 --> 00:00:04,500\r\n\u0421\u044a\u0435\u0448\u044c \u0436\u0435 \u0435\u0449\u0451\r\n\r\n".encode("cp1251"))
# Two classes under one SYNC and apart.
open("two_class.smi", "wb").write(
    b"<SAMI>\r\n<HEAD>\r\n<STYLE TYPE=\"text/css\"><!--\r\n"
    b".ENCC { Name: English; lang: en-US; }\r\n.ESCC { Name: Spanish; lang: es-ES; }\r\n-->\r\n</STYLE>\r\n"
    b"</HEAD>\r\n<BODY>\r\n"
    b"<SYNC Start=1000><P Class=ENCC>Hello</P><P Class=ESCC>Hola</P>\r\n"
    b"<SYNC Start=2000><P Class=ENCC>&nbsp;\r\n"
    b"<SYNC Start=2500><P Class=ESCC>&nbsp;\r\n"
    b"</BODY>\r\n</SAMI>\r\n")
# The older DFXP namespace with its tts: styling, br in a p.
open("dfxp.ttml", "wb").write(
    b'<?xml version="1.0" encoding="utf-8"?>\n'
    b'<tt xmlns="http://www.w3.org/2006/10/ttaf1" xmlns:tts="http://www.w3.org/2006/10/ttaf1#styling" xml:lang="it">\n'
    b'<head><styling><style id="s1" tts:color="white"/></styling></head>\n'
    b'<body><div>\n'
    b'<p begin="0.5s" end="1.25s" style="s1">Ciao<br/>mondo</p>\n'
    b'<p begin="00:00:02.00" dur="00:00:01.5">Arrivederci</p>\n'
    b'</div></body></tt>\n')
# Karaoke: words timed on spans inside their line, counted from the p's
# begin; an untimed p whose spans carry the times; a div of lines in
# sequence (timeContainer="seq"), each line's times counted from the end of
# the one before.
open("karaoke.ttml", "wb").write(
    b'<?xml version="1.0" encoding="UTF-8"?>\n'
    b'<tt xmlns="http://www.w3.org/ns/ttml" xml:lang="en">\n<body>\n<div>\n'
    b'<p begin="00:00:01.000" end="00:00:03.000">'
    b'<span begin="0s" end="0.5s">Twin</span><span begin="0.5s" end="1s">kle, </span>'
    b'<span begin="1s" end="2s">twinkle</span></p>\n'
    b'<p begin="4s"><span begin="0s" end="1s">little</span> <span begin="1s" end="2.5s">star</span></p>\n'
    b'<p><span begin="7s" end="7.5s">How</span> <span begin="7.5s" end="8s">I</span> '
    b'<span begin="8s" end="9s">wonder</span></p>\n'
    b'</div>\n<div begin="10s" timeContainer="seq">\n'
    b'<p dur="1s">Up above</p>\n<p dur="1.5s">the world</p>\n<p begin="0.5s" dur="1s">so high</p>\n'
    b'</div>\n</body></tt>\n')
