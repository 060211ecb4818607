#!/usr/bin/env python3
"""Writes the small stand-in models the inference tests and benchmark run on the real runtime.

They have the exact input and output names and shapes the portrait engine expects, with weights
chosen so the expected outputs can be computed, plus the malformed variants the session checks must
refuse. Generated into the build tree at build time; never committed, never shipped.
Usage: make_inference_test_models.py OUTPUT_DIR
"""

import os
import sys

import onnx
from onnx import TensorProto, helper

OPSET = 17
IR_VERSION = 8

# The subject model: one 1 x 1 convolution over the normalised R, G, B planes.
SUBJECT_WEIGHTS = [0.5, -0.25, 0.125]
SUBJECT_BIAS = 0.1
# The semantic model: logits = rgb x SEMANTIC_MATRIX + SEMANTIC_BIAS; red leads class 1 by 20.
SEMANTIC_MATRIX = [
    [0.0, 20.0, 0.0, 0.0, 0.0, 0.0],
    [0.0, 0.0, 20.0, 0.0, 0.0, 0.0],
    [0.0, 0.0, 0.0, 20.0, 0.0, 0.0],
]
SEMANTIC_BIAS = [0.0, 0.0, 0.0, 0.0, 0.0, 0.0]


def tensor(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def const(name, values, shape):
    flat = [v for row in values for v in row] if values and isinstance(values[0], list) else list(values)
    return helper.make_tensor(name, TensorProto.FLOAT, shape, flat)


def save(folder, file_name, graph, check=True):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="corvenstead-tests")
    model.ir_version = IR_VERSION
    if check:
        onnx.checker.check_model(model, full_check=True)
    with open(os.path.join(folder, file_name), "wb") as out:
        out.write(model.SerializeToString())


def subject_graph(name, tail=None, output_shape=(1, 1, 512, 512), weights=SUBJECT_WEIGHTS, bias=SUBJECT_BIAS):
    nodes = [helper.make_node("Conv", ["input", "w", "b"], ["conv" if tail else "output"])]
    inits = [const("w", weights, [1, 3, 1, 1]), const("b", [bias], [1])]
    if tail is not None:
        more_nodes, more_inits = tail
        nodes += more_nodes
        inits += more_inits
    return helper.make_graph(nodes, name, [tensor("input", [1, 3, 512, 512])], [tensor("output", list(output_shape))], inits)


def semantic_graph(name, input_name="input_29", output_name="Identity", classes=6):
    matrix = [row[:classes] for row in SEMANTIC_MATRIX]
    nodes = [helper.make_node("MatMul", [input_name, "m"], ["scores"]), helper.make_node("Add", ["scores", "c"], [output_name])]
    inits = [const("m", matrix, [3, classes]), const("c", SEMANTIC_BIAS[:classes], [classes])]
    return helper.make_graph(nodes, name, [tensor(input_name, [1, 256, 256, 3])], [tensor(output_name, [1, 256, 256, classes])], inits)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    save(folder, "subject_conv.onnx", subject_graph("subject_conv"))
    # Only the R plane, and its square root: NaN where a pixel's red is below the channel mean.
    save(folder, "subject_sqrt.onnx",
         subject_graph("subject_sqrt", ([helper.make_node("Sqrt", ["conv"], ["output"])], []), weights=[1.0, 0.0, 0.0], bias=0.0))
    save(folder, "semantic.onnx", semantic_graph("semantic"))
    save(folder, "semantic_named_xy.onnx", semantic_graph("semantic_named_xy", "x", "y"))
    save(folder, "semantic_five.onnx", semantic_graph("semantic_five", classes=5))
    save(folder, "subject_flat.onnx",
         subject_graph("subject_flat", ([helper.make_node("Reshape", ["conv", "flat"], ["output"])],
                                        [helper.make_tensor("flat", TensorProto.INT64, [2], [512, 512])]),
                       output_shape=(512, 512)))
    save(folder, "subject_channels_last.onnx",
         subject_graph("subject_channels_last", ([helper.make_node("Transpose", ["conv"], ["output"], perm=[0, 2, 3, 1])], []),
                       output_shape=(1, 512, 512, 1)))
    two_inputs = helper.make_graph([helper.make_node("Add", ["a", "b"], ["output"])], "two_inputs",
                                   [tensor("a", [1, 3, 512, 512]), tensor("b", [1, 3, 512, 512])], [tensor("output", [1, 3, 512, 512])])
    save(folder, "two_inputs.onnx", two_inputs)
    # A graph without outputs is not a valid model for the checker; the runtime is what is tested.
    no_output = helper.make_graph([helper.make_node("Relu", ["input"], ["hidden"])], "no_output", [tensor("input", [1, 3, 512, 512])], [])
    save(folder, "no_output.onnx", no_output, check=False)


if __name__ == "__main__":
    main()
