"""The training steps' reader of labels.jsonl, which must read the file as
the server's label store does."""

import pytest

import train_common as tc


@pytest.mark.parametrize("line, entry", [
    ('{"file":"a.jpg","label":"petrified"}', ("a.jpg", "petrified")),
    ('{"file":"a.jpg","label":null}', ("a.jpg", None)),
    ('{"file":"a.jpg"}', ("a.jpg", None)),
    ('{"file":"a.jpg","label":"normal","ts":18446744073709551615,"batch":"b","source":null,"x":[[1]]}',
     ("a.jpg", "normal")),
    ('["a.jpg","normal"]', ("a.jpg", "normal")),
    ('["a.jpg","normal",5,"b","s"]', ("a.jpg", "normal")),
    # skipped lines
    ('{"label":"normal"}', None),
    ('{"file":3,"label":"normal"}', None),
    ('{"file":"a.jpg","file":"b.jpg"}', None),
    ('{"file":"a.jpg","label":["normal"]}', None),
    ('{"file":"a.jpg","ts":-1}', None),
    ('{"file":"a.jpg","ts":1.5}', None),
    ('{"file":"a.jpg","ts":18446744073709551616}', None),
    ('{"file":"a.jpg","ts":true}', None),
    ('{"file":"a.jpg","x":NaN}', None),
    ('{"file":"\\ud800.jpg"}', None),
    ('["a.jpg"]', None),
    ('["a.jpg","normal",5,"b","s","extra"]', None),
    ('"a.jpg"', None),
    ('{"file":"a.jpg","x":' + "[" * 40 + "]" * 40 + "}", None),
    ('{"file":"a.jpg"} trailing', None),
])
def test_label_lines(line, entry):
    assert tc.parse_label_line(line) == entry


def test_label_file_bytes_read_as_the_server_reads_them():
    data = (b'\xef\xbb\xbf{"file":"bom.jpg","label":"normal"}\r\n'
            b'\n   \n'
            b'{"file":"caf\xe9.jpg","label":"normal"}\n'      # not UTF-8: U+FFFD
            b'{"file":"cr.jpg","label":"petrified"}\r\r\n'   # the other is JSON white space
            b'\xef\xbb\xbf{"file":"late-bom.jpg"}\n'         # a mark only opens the first line
            b'{"file":"last.jpg","label":"normal"}')         # no line end
    assert list(tc.read_label_lines(data)) == [
        ("bom.jpg", "normal"),
        ("caf\ufffd.jpg", "normal"),
        ("cr.jpg", "petrified"),
        ("last.jpg", "normal"),
    ]


def test_the_latest_label_of_each_file_wins_and_null_clears(tmp_path):
    path = tmp_path / "labels.jsonl"
    path.write_text('{"file":"a","label":"normal"}\n{"file":"b","label":"petrified"}\n'
                    '{"file":"a","label":"petrified"}\n{"file":"b","label":null}\n'
                    '{"file":"c","label":"partial"}\n')
    assert tc.read_labels(str(path)) == {"a": "petrified", "c": "partial"}
    assert tc.binary_labels(tc.read_labels(str(path))) == {"a": 1}


def test_a_missing_label_file_is_a_step_error(tmp_path):
    with pytest.raises(tc.StepError, match="cannot read labels"):
        tc.read_labels(str(tmp_path / "none.jsonl"))
