"""The tavu hand: motor bus link, hand controller and index-finger kinematics."""
